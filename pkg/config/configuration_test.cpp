/*
 * Checks that a tracing spec is written as one exact JSON text and comes back equal when that text
 * is read. Both directions use the strict codec, and the second starts from the output of the
 * first.
 */
#include "pkg/config/configuration.h"

#include <gtest/gtest.h>

#include "platform/json/json.h"

namespace {

using runtime::config::TracingSpec;

TEST(TracingSpec, EveryFieldTravelsUnderItsKey) {
    struct Case {
        TracingSpec spec;
        const char* json;
    };
    const Case cases[] = {
        {{},
         R"({"enabled":false,"exporterType":"","exporterAddress":"","expandParams":false,)"
         R"("includeBody":false})"},
        {{true, "native", "localhost:55678", true, true},
         R"({"enabled":true,"exporterType":"native","exporterAddress":"localhost:55678",)"
         R"("expandParams":true,"includeBody":true})"},
        {{false, "string", "", false, true},
         R"({"enabled":false,"exporterType":"string","exporterAddress":"","expandParams":false,)"
         R"("includeBody":true})"},
    };
    // ASSERT stops at a failed write, as there would be no text worth reading back. Decoding
    // starts from a default spec, so a key that was not read shows up as a difference in the cases
    // that set its member.
    for (const auto& c : cases) {
        const auto [json, error] = platform::json::Strict().Marshal(c.spec);
        ASSERT_FALSE(error) << error.Text();
        EXPECT_EQ(json, c.json);
        TracingSpec decoded;
        EXPECT_FALSE(platform::json::Strict().Unmarshal(json, decoded)) << c.json;
        EXPECT_EQ(decoded, c.spec) << c.json;
    }
}

}  // namespace
