// The fake state store: its fixed answers, its ETag check and its failing
// operations as the retry functions run them.
#include "pkg/http/api_test_fake_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace runtime::http {
namespace {

using runtime::state::DeleteRequest;
using runtime::state::GetRequest;
using runtime::state::GetResponse;
using runtime::state::RetryPolicy;
using runtime::state::SetRequest;

// Builds the error a case expects; in the same column an empty platform::Error, written {}, stands
// for success.
platform::Error failed(std::string text) { return platform::Error::New(std::move(text)); }

TEST(FakeStateStore, TestETagIsThe33BytesOfPunctuation) {
    const std::vector<unsigned char> bytes = {0x60, 0x7e, 0x21, 0x40, 0x23, 0x24, 0x25, 0x5e, 0x26,
                                              0x2a, 0x28, 0x29, 0x5f, 0x2b, 0x2d, 0x3d, 0x7b, 0x7d,
                                              0x5b, 0x5d, 0x7c, 0x5c, 0x3a, 0x22, 0x3b, 0x27, 0x3c,
                                              0x3e, 0x3f, 0x2c, 0x2e, 0x2f, 0x27};
    EXPECT_EQ(std::vector<unsigned char>(testETag.begin(), testETag.end()), bytes);
}

TEST(FakeStateStore, OnlyGoodKeyExistsAndEachReadIsANewCopy) {
    fakeStateStore store;
    const GetResponse good{.Data = "life is good", .ETag = std::string(testETag)};

    auto first = store.Get({.Key = "good-key", .Options = {.Consistency = "strong"}});
    // Both checks are fatal because the lines below dereference the optional, which must not be
    // empty.
    ASSERT_FALSE(first.error);
    ASSERT_EQ(first.value, good);
    // Changing the first answer must leave the second untouched; a store that handed out shared
    // data would now return "Life is good".
    first.value->Data[0] = 'L';
    EXPECT_EQ(store.Get({.Key = "good-key"}).value, good);

    // Compared byte for byte, case included.
    for (const char* key : {"Good-key", "good-key ", "good-ke", "bad-key", "failed-key", ""}) {
        SCOPED_TRACE(key);
        auto got = store.Get(GetRequest{.Key = key});
        // A missing key is told by the empty value alone, so both halves of the result are
        // checked. "failed-key" belongs in this list although its writes can succeed.
        EXPECT_FALSE(got.error);
        EXPECT_EQ(got.value, std::nullopt);
    }
}

TEST(FakeStateStore, GoodKeyWritesAndDeletesCheckTheETag) {
    std::string otherBytes(testETag);
    // Same length, only the final apostrophe changed, so a comparison of lengths or of the first
    // 32 bytes would wrongly accept it.
    otherBytes.back() = '"';
    struct Case {
        std::string name;
        std::string key;
        std::string etag;
        platform::Error expected;
    };
    // Writes and deletes share one expectation per row because both use the same ETag check. The
    // last two rows show that the key is judged first: neither a missing ETag nor the right one
    // helps an unknown key.
    const std::vector<Case> cases = {
        {"no ETag", "good-key", "", {}},
        {"the test ETag", "good-key", std::string(testETag), {}},
        {"its 32-byte prefix", "good-key", std::string(testETag.substr(0, 32)),
         failed("ETag mismatch")},
        {"33 other bytes", "good-key", otherBytes, failed("ETag mismatch")},
        {"a wrong ETag", "good-key", "BAD ETAG", failed("ETag mismatch")},
        {"a key of another case", "Good-Key", "", failed("NOT FOUND")},
        {"an unknown key", "bad-key", std::string(testETag), failed("NOT FOUND")},
    };
    fakeStateStore store;
    // The counter outlives each test in the process, so the zero expected at the end needs a zero
    // at the start.
    retryCounter = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(store.Set({.Key = c.key, .ETag = c.etag}), c.expected);
        EXPECT_EQ(store.Delete({.Key = c.key, .ETag = c.etag}), c.expected);
    }
    EXPECT_EQ(retryCounter.load(), 0) << "only \"failed-key\" counts attempts";
}

// Threshold is the total number of attempts, the first included: from 0 a write needs 5 and a
// delete 3. With 4, a write fails four times and the retry function's own error replaces
// "Simulated failure"; with 7, it still stops at the fifth attempt, which succeeds.
TEST(FakeStateStore, FailedKeyOutcomesFromAFreshCounter) {
    struct Case {
        std::string name;
        bool write;
        RetryPolicy policy;
        platform::Error expected;
        // Value of the counter after the call, which equals the attempts made because each case
        // starts from 0.
        std::int64_t attempts;
    };
    // Without a policy the operation runs once and its own error comes back unchanged. A refused
    // pattern is found before the first attempt, hence 0 attempts; the match is case-sensitive, as
    // "Linear" shows.
    const std::vector<Case> cases = {
        {"write, threshold 5", true, {.Threshold = 5}, {}, 5},
        {"write, threshold 5, linear", true, {.Threshold = 5, .Pattern = "linear"}, {}, 5},
        {"write, threshold 5, exponential",
         true,
         {.Threshold = 5, .Pattern = "exponential"},
         {},
         5},
        {"write, threshold 7", true, {.Threshold = 7}, {}, 5},
        {"delete, threshold 3", false, {.Threshold = 3, .Pattern = "linear"}, {}, 3},
        {"write, threshold 4",
         true,
         {.Threshold = 4},
         failed("failed to set value after 4 retries"),
         4},
        {"write, threshold 1",
         true,
         {.Threshold = 1},
         failed("failed to set value after 1 retries"),
         1},
        {"delete, threshold 2",
         false,
         {.Threshold = 2},
         failed("failed to set value after 2 retries"),
         2},
        {"write without a policy", true, {}, failed("Simulated failure"), 1},
        {"delete without a policy", false, {}, failed("Simulated failure"), 1},
        {"write, pattern refused",
         true,
         {.Threshold = 5, .Pattern = "Linear"},
         failed("unrecognized retry patter 'Linear'"),
         0},
        {"delete, pattern refused",
         false,
         {.Threshold = 3, .Pattern = "constant"},
         failed("unrecognized retry patter 'constant'"),
         0},
    };
    fakeStateStore store;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this reset the second case would start at 5, succeed on its first attempt and
        // leave 6 where 5 is expected.
        retryCounter = 0;
        // The ETag of "failed-key" is never examined.
        const platform::Error got = c.write ? store.Set({.Key = "failed-key",
                                                         .ETag = "BAD ETAG",
                                                         .Options = {.RetryPolicy = c.policy}})
                                            : store.Delete({.Key = "failed-key",
                                                            .ETag = "BAD ETAG",
                                                            .Options = {.RetryPolicy = c.policy}});
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(retryCounter.load(), c.attempts);
    }
}

TEST(FakeStateStore, DeletesAndWritesShareTheCounter) {
    fakeStateStore store;
    retryCounter = 0;
    // Attempts 1 and 2 fail and the third succeeds, just within the threshold of 3.
    EXPECT_EQ(store.Delete({.Key = "failed-key", .Options = {.RetryPolicy = {.Threshold = 3}}}),
              platform::Error{});
    EXPECT_EQ(retryCounter.load(), 3);

    // Not reset: the write starts at 3, fails once and succeeds at its second attempt.
    EXPECT_EQ(store.Set({.Key = "failed-key", .Options = {.RetryPolicy = {.Threshold = 2}}}),
              platform::Error{});
    EXPECT_EQ(retryCounter.load(), 5);

    // From 5 on every attempt of either operation succeeds at once.
    EXPECT_EQ(store.Delete({.Key = "failed-key"}), platform::Error{});
    EXPECT_EQ(store.Set({.Key = "failed-key"}), platform::Error{});
    // Neither of the last two requests has a policy, so each makes a single attempt: 5 + 1 + 1 =
    // 7.
    EXPECT_EQ(retryCounter.load(), 7);
}

TEST(FakeStateStore, BulkOperationsStopAtTheFirstError) {
    // The thresholds of 5 and 3 are the smallest that let these requests succeed from a counter of
    // 0, so a list that reaches them still ends without an error.
    const SetRequest countedWrite{.Key = "failed-key",
                                  .Options = {.RetryPolicy = {.Threshold = 5}}};
    const DeleteRequest countedDelete{.Key = "failed-key",
                                      .Options = {.RetryPolicy = {.Threshold = 3}}};
    struct Case {
        std::string name;
        std::vector<std::string> keys;
        platform::Error expected;
        // Attempts expected from the bulk write and the bulk delete, kept apart because the two
        // operations succeed at different counts; 0 means that the run ended before the last
        // entry.
        std::int64_t setAttempts;
        std::int64_t deleteAttempts;
    };
    // Each list ends with the counted "failed-key": its attempts show whether it was reached.
    const std::vector<Case> cases = {
        {"an unknown key first", {"unknown"}, failed("NOT FOUND"), 0, 0},
        {"a good key and then an unknown one", {"good-key", "unknown"}, failed("NOT FOUND"), 0, 0},
        {"only good keys", {"good-key", "good-key"}, {}, 5, 3},
    };
    fakeStateStore store;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<SetRequest> writes;
        std::vector<DeleteRequest> deletes;
        for (const std::string& key : c.keys) {
            // Neither request carries an ETag, so "good-key" accepts both and only an unknown key
            // can end the run early.
            writes.push_back({.Key = key});
            deletes.push_back({.Key = key});
        }
        writes.push_back(countedWrite);
        deletes.push_back(countedDelete);

        retryCounter = 0;
        EXPECT_EQ(store.BulkSet(writes), c.expected);
        EXPECT_EQ(retryCounter.load(), c.setAttempts);
        // Reset between the two runs as well: after a full bulk write the counter is 5, and the
        // delete would then succeed at once and leave 6 instead of 3.
        retryCounter = 0;
        EXPECT_EQ(store.BulkDelete(deletes), c.expected);
        EXPECT_EQ(retryCounter.load(), c.deleteAttempts);
    }
    // An empty list makes no single call and counts as success.
    EXPECT_EQ(store.BulkSet({}), platform::Error{});
    EXPECT_EQ(store.BulkDelete({}), platform::Error{});
    EXPECT_EQ(store.Init({.Properties = {{"any", "setting"}}}), platform::Error{});
}

}  // namespace
}  // namespace runtime::http
