#include "components/state/retry.h"

#include <limits>
#include <string>
#include <string_view>
#include <thread>

namespace runtime::state {
namespace {

constexpr std::string_view kLinear = "linear";
constexpr std::string_view kExponential = "exponential";

void sleepThread(std::chrono::nanoseconds wait) { std::this_thread::sleep_for(wait); }

// Twice `wait`, held at the bounds of the duration instead of overflowing.
std::chrono::nanoseconds doubled(std::chrono::nanoseconds wait) {
    using Rep = std::chrono::nanoseconds::rep;
    constexpr Rep kMax = std::numeric_limits<Rep>::max();
    constexpr Rep kMin = std::numeric_limits<Rep>::min();
    const Rep n = wait.count();
    if (n > kMax / 2) return std::chrono::nanoseconds(kMax);
    if (n < kMin / 2) return std::chrono::nanoseconds(kMin);
    return std::chrono::nanoseconds(n * 2);
}

// The steps shared by writes and deletes. The policy is read from the request
// on every round, as the request is the caller's to hold.
template <class Request, class Method>
platform::Error withRetries(const Method& method, const Request& req, const SleepFunction& sleep) {
    const RetryPolicy& policy = req.Options.RetryPolicy;
    if (!policy.Pattern.empty() && policy.Pattern != kLinear && policy.Pattern != kExponential) {
        return platform::Error::New("unrecognized retry patter '" + policy.Pattern + "'");
    }
    if (policy.Threshold <= 0) return method(req);

    std::chrono::nanoseconds wait = policy.Interval;
    for (std::int64_t attempts = 0; attempts < policy.Threshold; ++attempts) {
        if (!method(req)) return {};
        sleep(wait);
        if (policy.Pattern == kExponential) wait = doubled(wait);
    }
    // The attempts' own errors are not part of the answer.
    return platform::Error::New("failed to set value after " + std::to_string(policy.Threshold) +
                                " retries");
}

}  // namespace

platform::Error SetWithRetries(const SetMethod& method, const SetRequest& req) {
    return withRetries(method, req, SleepFunction(sleepThread));
}

platform::Error DeleteWithRetries(const DeleteMethod& method, const DeleteRequest& req) {
    return withRetries(method, req, SleepFunction(sleepThread));
}

platform::Error SetWithRetries(const SetMethod& method, const SetRequest& req,
                               const SleepFunction& sleep) {
    return withRetries(method, req, sleep);
}

platform::Error DeleteWithRetries(const DeleteMethod& method, const DeleteRequest& req,
                                  const SleepFunction& sleep) {
    return withRetries(method, req, sleep);
}

}  // namespace runtime::state
