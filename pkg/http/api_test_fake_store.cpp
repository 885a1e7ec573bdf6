/*
 * Answers store operations from fixed keys and keeps no data: the key is compared first, and the
 * ETag matters only for writes and deletes of the good key. The bulk operations walk their list
 * through the single ones. For the failing key, Set and Delete pass the flaky operations to the
 * retry functions; both raise one process-wide counter, so the outcome depends on the retry policy
 * and on the count left by earlier attempts.
 */
#include "pkg/http/api_test_fake_store.h"

#include <string>

#include "components/state/retry.h"

namespace runtime::http {

namespace {

constexpr std::string_view kGoodKey = "good-key";
constexpr std::string_view kFailedKey = "failed-key";

// Attempts that fail before one succeeds, counted from a counter of 0.
constexpr std::int64_t kSetAttemptsToSucceed = 5;
constexpr std::int64_t kDeleteAttemptsToSucceed = 3;

// fetch_add returns the count before this attempt, so adding 1 gives the attempt's own number:
// from 0 with a limit of 5, attempts 1 to 4 fail and the fifth succeeds.
platform::Error countAttempt(std::int64_t attemptsToSucceed) {
    if (retryCounter.fetch_add(1) + 1 < attemptsToSucceed) {
        return platform::Error::New("Simulated failure");
    }
    return {};
}

// No ETag, or exactly the test's: a prefix or any other text is refused.
platform::Error checkGoodKeyETag(std::string_view etag) {
    if (etag.empty() || etag == testETag) return {};
    return platform::Error::New("ETag mismatch");
}

}  // namespace

std::atomic<std::int64_t> retryCounter{0};

platform::Error flakySetMethod(const runtime::state::SetRequest&) {
    return countAttempt(kSetAttemptsToSucceed);
}

platform::Error flakyDeleteMethod(const runtime::state::DeleteRequest&) {
    return countAttempt(kDeleteAttemptsToSucceed);
}

platform::Error fakeStateStore::BulkDelete(const std::vector<runtime::state::DeleteRequest>& req) {
    for (const runtime::state::DeleteRequest& r : req) {
        if (platform::Error err = Delete(r)) return err;
    }
    return {};
}

platform::Error fakeStateStore::BulkSet(const std::vector<runtime::state::SetRequest>& req) {
    for (const runtime::state::SetRequest& r : req) {
        if (platform::Error err = Set(r)) return err;
    }
    return {};
}

platform::Error fakeStateStore::Delete(const runtime::state::DeleteRequest& req) {
    if (req.Key == kGoodKey) return checkGoodKeyETag(req.ETag);
    if (req.Key == kFailedKey) return runtime::state::DeleteWithRetries(flakyDeleteMethod, req);
    return platform::Error::New("NOT FOUND");
}

platform::Result<std::optional<runtime::state::GetResponse>> fakeStateStore::Get(
    const runtime::state::GetRequest& req) {
    // Absence is an empty result without an error, while a write or delete of an unknown key
    // answers NOT FOUND. The failing key is absent here too.
    if (req.Key != kGoodKey) return {};
    return {runtime::state::GetResponse{.Data = "life is good", .ETag = std::string(testETag)}, {}};
}

platform::Error fakeStateStore::Init(const runtime::state::Metadata&) { return {}; }

platform::Error fakeStateStore::Set(const runtime::state::SetRequest& req) {
    if (req.Key == kGoodKey) return checkGoodKeyETag(req.ETag);
    if (req.Key == kFailedKey) return runtime::state::SetWithRetries(flakySetMethod, req);
    return platform::Error::New("NOT FOUND");
}

}  // namespace runtime::http
