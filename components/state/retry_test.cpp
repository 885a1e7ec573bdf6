/*
 * Checks the retry functions for writes and deletes against one table of policies, then against
 * the real clock. Each table row goes through both functions with a method that fails a set number
 * of times and a sleep that only records its argument, so long waits cost no time and the exact
 * sequence can be compared. The last test uses the overloads that block the thread and can only
 * bound the elapsed time from below.
 */
#include "components/state/retry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace runtime::state {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// No call count can exceed this value, so the comparison in runCase that lets an attempt succeed
// never holds.
constexpr std::int64_t kAlways = std::numeric_limits<std::int64_t>::max();

struct Case {
    std::string name;
    RetryPolicy policy;
    // Attempts that fail before one succeeds; kAlways: every attempt fails.
    std::int64_t failures;
    std::int64_t calls;
    // The exact waits in order: with a threshold above 0, one for each failed attempt, the last
    // included. A successful attempt adds none.
    std::vector<nanoseconds> waits;
    // No value means success is expected; otherwise the whole text must match.
    std::optional<std::string> error;
};

const std::vector<Case>& cases() {
    // kMax / 3 is below kMax / 2, so its first doubling is exact and gives kMax / 3 * 2. That is
    // above kMax / 2, so the next doubling is held at kMax and stays there.
    constexpr nanoseconds kMax = nanoseconds::max();
    // The same at the other end: kMin / 3 * 2 is below kMin / 2, so doubling it gives kMin.
    constexpr nanoseconds kMin = nanoseconds::min();
    static const std::vector<Case> all = {
        {"a pattern is matched with its case",
         {100ms, 3, "Linear"},
         0,
         0,
         {},
         "unrecognized retry patter 'Linear'"},
        {"a refused pattern wins over a threshold of 0",
         {0ns, 0, "fixed"},
         0,
         0,
         {},
         "unrecognized retry patter 'fixed'"},
        {"threshold 0 is one attempt with its own error",
         {100ms, 0, "exponential"},
         kAlways,
         1,
         {},
         "Simulated failure"},
        {"threshold 0 is one attempt that may succeed",
         {100ms, 0, "exponential"},
         0,
         1,
         {},
         std::nullopt},
        {"a negative threshold is one attempt",
         {100ms, -4, "linear"},
         kAlways,
         1,
         {},
         "Simulated failure"},
        {"success on the third attempt", {100ms, 3, "linear"}, 2, 3, {100ms, 100ms}, std::nullopt},
        {"the empty pattern waits as linear",
         {5ms, 3, ""},
         kAlways,
         3,
         {5ms, 5ms, 5ms},
         "failed to set value after 3 retries"},
        {"every attempt failing waits after the last one too",
         {100ms, 3, "linear"},
         kAlways,
         3,
         {100ms, 100ms, 100ms},
         "failed to set value after 3 retries"},
        {"exponential waits double",
         {100ms, 4, "exponential"},
         kAlways,
         4,
         {100ms, 200ms, 400ms, 800ms},
         "failed to set value after 4 retries"},
        {"interval 0 does not wait",
         {0ns, 3, "exponential"},
         kAlways,
         3,
         {0ns, 0ns, 0ns},
         "failed to set value after 3 retries"},
        {"doubling stops at the largest duration",
         {kMax / 3, 4, "exponential"},
         kAlways,
         4,
         {kMax / 3, kMax / 3 * 2, kMax, kMax},
         "failed to set value after 4 retries"},
        {"doubling a negative wait stops at the smallest duration",
         {kMin / 3, 3, "exponential"},
         kAlways,
         3,
         {kMin / 3, kMin / 3 * 2, kMin},
         "failed to set value after 3 retries"},
    };
    return all;
}

// Runs one case through a retry function of either request type: the method
// fails `failures` times, then succeeds; waits are recorded, not slept.
template <class Request, class Retry>
void runCase(const Case& c, Retry retry) {
    Request req;
    req.Key = "failed-key";
    req.Options.RetryPolicy = c.policy;

    std::int64_t calls = 0;
    std::vector<nanoseconds> waits;
    // Captures by reference, so copies made when this becomes a std::function still count in the
    // same variable.
    auto method = [&](const Request& given) -> platform::Error {
        EXPECT_EQ(&given, &req) << "every attempt gets the caller's request";
        // The count goes up before it is compared: with failures at 2, calls 1 and 2 fail and call
        // 3, being above 2, succeeds.
        return ++calls > c.failures ? platform::Error() : platform::Error::New("Simulated failure");
    };
    platform::Error err = retry(method, req, [&](nanoseconds wait) { waits.push_back(wait); });

    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(waits, c.waits);
    if (c.error) {
        EXPECT_TRUE(err);
        EXPECT_EQ(err.Text(), *c.error);
    } else {
        EXPECT_FALSE(err) << err.Text();
    }
}

TEST(Retry, SetAndDeleteFollowThePolicy) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        {
            SCOPED_TRACE("SetWithRetries");
            // The retry functions are overloaded, so their bare name cannot be deduced as a
            // template argument; the lambda picks the overload that takes a sleep.
            runCase<SetRequest>(c, [](const auto& m, const auto& r, const auto& s) {
                return SetWithRetries(m, r, s);
            });
        }
        {
            SCOPED_TRACE("DeleteWithRetries");
            runCase<DeleteRequest>(c, [](const auto& m, const auto& r, const auto& s) {
                return DeleteWithRetries(m, r, s);
            });
        }
    }
}

// The public functions sleep the thread for real.
TEST(Retry, WaitsInRealTime) {
    using Clock = std::chrono::steady_clock;
    {
        SetRequest req;
        req.Options.RetryPolicy = {10ms, 3, "linear"};
        int calls = 0;
        const auto start = Clock::now();
        platform::Error err = SetWithRetries(
            [&](const SetRequest&) {
                ++calls;
                return platform::Error::New("Simulated failure");
            },
            req);
        // Three failed attempts wait 10ms each, the last included. Only a lower bound is checked,
        // since a sleep may last longer than asked.
        EXPECT_GE(Clock::now() - start, 30ms);
        EXPECT_EQ(calls, 3);
        EXPECT_EQ(err.Text(), "failed to set value after 3 retries");
    }
    {
        DeleteRequest req;
        req.Options.RetryPolicy = {5ms, 4, "exponential"};
        int calls = 0;
        const auto start = Clock::now();
        platform::Error err = DeleteWithRetries(
            [&](const DeleteRequest&) {
                // Calls 1 and 2 fail and call 3 succeeds, so the fourth attempt that the threshold
                // allows is not made.
                return ++calls < 3 ? platform::Error::New("Simulated failure") : platform::Error();
            },
            req);
        // Two failed attempts: 5ms, then 10ms.
        EXPECT_GE(Clock::now() - start, 15ms);
        EXPECT_EQ(calls, 3);
        EXPECT_FALSE(err) << err.Text();
    }
}

}  // namespace
}  // namespace runtime::state
