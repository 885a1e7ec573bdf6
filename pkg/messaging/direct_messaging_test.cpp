// The JSON shapes of an invocation and its result.
#include "pkg/messaging/direct_messaging.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json/json.h"

namespace runtime::messaging {
namespace {

// Each case runs both ways, so the JSON text and the record must each yield the other exactly.
TEST(DirectMessagingRecords, JSONShapes) {
    struct Case {
        std::string name;
        DirectMessageRequest request;
        std::string json;
    };
    const std::vector<Case> cases = {
        {"empty from and data are left out",
         {.Target = "app", .Method = "m", .Metadata = {{"http.verb", "GET"}}},
         R"({"target":"app","method":"m","metadata":{"http.verb":"GET"}})"},
        {"every member, data as base64",
         {.Target = "app", .Method = "a/b", .From = "me", .Metadata = {}, .Data = "\x01\x02\x03"},
         R"({"target":"app","method":"a/b","from":"me","metadata":null,"data":"AQID"})"},
    };
    // In the second case the empty metadata map is written as null, unlike from and data, which
    // are dropped when empty. The bytes 01 02 03 become the base64 text AQID.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto encoded = platform::json::Fast().Marshal(c.request);
        ASSERT_FALSE(encoded.error);
        EXPECT_EQ(encoded.value, c.json);
        DirectMessageRequest decoded;
        // Decoding starts from a fresh record, so members missing from the JSON must stay empty,
        // and a null metadata must read back as an empty map, for the equality below to hold.
        ASSERT_FALSE(platform::json::Fast().Unmarshal(c.json, decoded));
        EXPECT_EQ(decoded, c.request);
    }

    const DirectMessageResponse response{.Data = "ok", .Metadata = {{"http.status_code", "201"}}};
    auto encoded = platform::json::Fast().Marshal(response);
    // The two bytes of "ok" fill only part of a base64 group of three, hence the padding in b2s=.
    EXPECT_EQ(encoded.value, R"({"data":"b2s=","metadata":{"http.status_code":"201"}})");
    DirectMessageResponse decoded;
    ASSERT_FALSE(platform::json::Fast().Unmarshal(encoded.value, decoded));
    EXPECT_EQ(decoded, response);
}

}  // namespace
}  // namespace runtime::messaging
