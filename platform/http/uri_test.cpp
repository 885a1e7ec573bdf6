#include "platform/http/uri.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::http {
namespace {

TEST(ParseQuery, ReadsArgumentsInOrderWithTheirSpelling) {
    struct Case {
        std::string query;
        std::vector<QueryArg> args;
    };
    const std::vector<Case> cases = {
        {"", {}},
        {"param1=val1&param2=val2", {{"param1", "val1", true}, {"param2", "val2", true}}},
        // "+" is a space, escapes are decoded in names and values.
        {"a=b+c&n%20m=%41%2b", {{"a", "b c", true}, {"n m", "A+", true}}},
        // Bare and empty-valued arguments keep how they were written.
        {"flag&empty=", {{"flag", "", false}, {"empty", "", true}}},
        // Nothing between two "&" (or around a lone "=") is no argument at all.
        {"a=1&&b=2&=&", {{"a", "1", true}, {"b", "2", true}}},
        {"=v&k=", {{"", "v", true}, {"k", "", true}}},
        // Only the first "=" separates; a bad escape stays as written.
        {"x=1=2&p=%zz%4", {{"x", "1=2", true}, {"p", "%zz%4", true}}},
        // Order and repetition are kept.
        {"b=2&a=1&b=3", {{"b", "2", true}, {"a", "1", true}, {"b", "3", true}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ParseQuery(c.query), c.args) << "query: " << c.query;
    }
}

TEST(NormalisePath, DecodesCollapsesAndResolvesDotSegments) {
    struct Case {
        std::string raw;
        std::string path;
    };
    const std::vector<Case> cases = {
        {"/v1.0/state/key", "/v1.0/state/key"},
        {"/a/b/", "/a/b/"},
        {"", "/"},
        {"/", "/"},
        {"/a%20b/c%2Bd+e", "/a b/c+d+e"},
        {"//a///b//", "/a/b/"},
        {"/a/./b/.", "/a/b/"},
        {"/a/b/../c", "/a/c"},
        {"/a/b/..", "/a/"},
        // Never above the root, however ".." is spelt.
        {"/../../x", "/x"},
        {"/a/%2e%2e/%2E%2E/%2e%2e/etc", "/etc"},
        {"/..", "/"},
        // A decoded "/" separates segments like a written one.
        {"/a%2F..%2Fb", "/b"},
        {"/x/..y/.z", "/x/..y/.z"},
        {"/bad%zz%4", "/bad%zz%4"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NormalisePath(c.raw), c.path) << "raw: " << c.raw;
    }
}

}  // namespace
}  // namespace platform::http
