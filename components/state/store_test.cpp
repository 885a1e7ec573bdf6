/*
 * Pins the JSON text of the state records and how it reads back. Write lists are encoded with the
 * strict codec and compared as exact text, then that text is decoded by both the strict and the
 * fast codec and must give the original list. Further tests feed the fast codec nulls, unknown
 * members and empty lists, and check how reads, results, deletes and settings are encoded. A
 * change to a field name, field order or omit rule in the shapes these tests use shows up as a
 * text mismatch.
 */
#include "components/state/store.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "platform/json/json.h"

namespace runtime::state {
namespace {

using namespace std::chrono_literals;

// The 33-byte ETag of the state route tests: every awkward punctuation byte,
// the apostrophe twice.
const std::string kETag = "`~!@#$%^&*()_+-={}[]|\\:\";'<>?,./'";

// The write lists as clients put them on the wire: the strict encoding leaves
// out empty texts but always writes the nested options.
TEST(StateRecords, WriteListsEncodeAndDecodeAsOnTheWire) {
    struct Case {
        std::string name;
        std::vector<SetRequest> list;
        std::string json;
    };
    // An unset value and an empty metadata map are written as null, while an empty etag,
    // concurrency or pattern is left out. Intervals are counted in nanoseconds, so 2s becomes
    // 2000000000.
    const std::vector<Case> cases = {
        {"no etag and no policy",
         {{.Key = "good-key"}},
         R"([{"key":"good-key","value":null,"metadata":null,)"
         R"("options":{"consistency":"","retryPolicy":{"interval":0,"threshold":0}}}])"},
        {"an etag with HTML characters, quote and backslash",
         {{.Key = "good-key", .ETag = "a\"b\\c&<>"}},
         R"([{"key":"good-key","value":null,"etag":"a\"b\\c\u0026\u003c\u003e","metadata":null,)"
         R"("options":{"consistency":"","retryPolicy":{"interval":0,"threshold":0}}}])"},
        {"the state route tests' ETag",
         {{.Key = "good-key", .ETag = kETag}},
         R"([{"key":"good-key","value":null,)"
         R"("etag":"`~!@#$%^\u0026*()_+-={}[]|\\:\";'\u003c\u003e?,./'","metadata":null,)"
         R"("options":{"consistency":"","retryPolicy":{"interval":0,"threshold":0}}}])"},
        {"a retry policy in nanoseconds",
         {{.Key = "failed-key",
           .ETag = "BAD ETAG",
           .Options = {.RetryPolicy = {.Interval = 100ns, .Threshold = 5, .Pattern = "linear"}}}},
         R"([{"key":"failed-key","value":null,"etag":"BAD ETAG","metadata":null,)"
         R"("options":{"consistency":"","retryPolicy":{"interval":100,"threshold":5,)"
         R"("pattern":"linear"}}}])"},
        {"every member",
         {{.Key = "k",
           .Value = boost::json::parse(R"({"a":[1,true]})"),
           .ETag = "1",
           .Metadata = {{"m", "v"}},
           .Options = {.Concurrency = "first-write",
                       .Consistency = "strong",
                       .RetryPolicy = {.Interval = 2s, .Threshold = 3, .Pattern = "exponential"}}},
          {.Key = "second"}},
         R"([{"key":"k","value":{"a":[1,true]},"etag":"1","metadata":{"m":"v"},)"
         R"("options":{"concurrency":"first-write","consistency":"strong",)"
         R"("retryPolicy":{"interval":2000000000,"threshold":3,"pattern":"exponential"}}},)"
         R"({"key":"second","value":null,"metadata":null,)"
         R"("options":{"consistency":"","retryPolicy":{"interval":0,"threshold":0}}}])"},
    };
    // Guards the constant itself: a slip in its C++ escapes that changed its length would alter
    // what the cases test.
    ASSERT_EQ(kETag.size(), 33u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto encoded = platform::json::Strict().Marshal(c.list);
        ASSERT_FALSE(encoded.error) << encoded.error.Text();
        EXPECT_EQ(encoded.value, c.json);

        for (const platform::json::Codec* codec :
             {&platform::json::Strict(), &platform::json::Fast()}) {
            // A new list for each codec, so the second result cannot lean on the first.
            std::vector<SetRequest> decoded;
            ASSERT_FALSE(codec->Unmarshal(c.json, decoded));
            EXPECT_EQ(decoded, c.list);
        }
    }
}

// Nulls read as empty members, unknown members are skipped, and a null or
// empty list leaves no request behind.
TEST(StateRecords, WriteListsReadNullsAsEmptyAndSkipUnknownMembers) {
    std::vector<SetRequest> list;
    ASSERT_FALSE(platform::json::Fast().Unmarshal(
        R"([{"key":null,"value":null,"etag":null,"metadata":null,"options":null},)"
        R"({"unknown":{"deep":[1,{"x":null}]},"key":"k","options":{"retryPolicy":{"pattern":null}}}])",
        list));
    // The first element equals a default request, since its members were all null. The extra
    // parentheses keep the commas inside the braces from splitting the macro's arguments.
    EXPECT_EQ(list, (std::vector<SetRequest>{{}, {.Key = "k"}}));

    for (const char* empty : {"null", " [ ] "}) {
        // Starts with one element to prove that decoding clears the list; an empty start would
        // pass even if the input were ignored.
        std::vector<SetRequest> none{{.Key = "stale"}};
        ASSERT_FALSE(platform::json::Fast().Unmarshal(empty, none)) << empty;
        EXPECT_TRUE(none.empty()) << empty;
    }
}

TEST(StateRecords, ReadsAndDeletesEncodeWithTheirKeys) {
    // Keeps only the text and drops the error, so the comparisons below rest on the text alone.
    auto json = [](const auto& value) { return platform::json::Strict().Marshal(value).value; };

    EXPECT_EQ(json(GetRequest{.Key = "k", .Options = {.Consistency = "eventual"}}),
              R"({"key":"k","options":{"consistency":"eventual"}})");
    // Stored bytes travel as base64; an empty ETag is left out.
    EXPECT_EQ(json(GetResponse{.Data = "life is good"}),
              R"({"data":"bGlmZSBpcyBnb29k","metadata":null})");
    // An unprintable byte: 0x01 is padded to 000000 010000, which base64 writes as A and Q, and
    // two = signs fill the group of four.
    EXPECT_EQ(json(GetResponse{.Data = "\x01", .ETag = "e", .Metadata = {{"a", "b"}}}),
              R"({"data":"AQ==","etag":"e","metadata":{"a":"b"}})");
    // 1ms is written as 1000000 nanoseconds. The unset consistency appears as an empty text, while
    // the unset pattern is left out, because of the two only pattern is marked omitEmpty.
    EXPECT_EQ(json(DeleteRequest{.Key = "k",
                                 .ETag = "e",
                                 .Options = {.Concurrency = "last-write",
                                             .RetryPolicy = {.Interval = 1ms, .Threshold = 2}}}),
              R"({"key":"k","etag":"e","options":{"concurrency":"last-write","consistency":"",)"
              R"("retryPolicy":{"interval":1000000,"threshold":2}}})");
    EXPECT_EQ(json(Metadata{.Properties = {{"host", "h"}}}), R"({"properties":{"host":"h"}})");
}

}  // namespace
}  // namespace runtime::state
