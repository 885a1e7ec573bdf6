/*
 * Checks the text shared between tests and the exporter, from the JSON form of its holder to use
 * across threads. Hand-made spans go straight into a TraceStatusExporter first; the last test
 * registers one with the process's tracing library and ends real spans on other threads. Neither
 * that registration nor the sampler applied with it is undone here, so both stay in force for
 * whatever runs later in the process.
 */
#include "components/exporters/exporters.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "components/exporters/trace_status_exporter.h"
#include "platform/json/json.h"

namespace {

using runtime::exporters::Metadata;
using runtime::exporters::TraceStatusBuffer;
using runtime::exporters::TraceStatusExporter;

// The status message is filler: the exporter formats the code alone, so the expected texts hold
// nothing but digits and a sign.
platform::trace::SpanData spanWithStatus(std::int32_t code) {
    platform::trace::SpanData span;
    span.name = "/v1.0/bindings/testbinding";
    span.status = {code, "HTTP/1.1 ..."};
    return span;
}

TEST(Metadata, OnlyThePropertiesAreEncoded) {
    auto buffer = std::make_shared<TraceStatusBuffer>();
    buffer->Set("13");
    struct Case {
        Metadata metadata;
        const char* json;
    };
    // Keys come out in the map's byte order, so "Enabled" precedes "enabled", and an empty map is
    // written as null rather than {}.
    const Case cases[] = {
        {{{{"enabled", "true"}, {"Enabled", "<x>"}}, buffer},
         R"({"properties":{"Enabled":"\u003cx\u003e","enabled":"true"}})"},
        {{{}, buffer}, R"({"properties":null})"},
        {{}, R"({"properties":null})"},
    };
    for (const auto& c : cases) {
        const auto [json, error] = platform::json::Strict().Marshal(c.metadata);
        ASSERT_FALSE(error) << error.Text();
        EXPECT_EQ(json, c.json);

        Metadata decoded;
        ASSERT_FALSE(platform::json::Strict().Unmarshal(json, decoded)) << c.json;
        EXPECT_EQ(decoded.Properties, c.metadata.Properties) << c.json;
        EXPECT_EQ(decoded.Buffer, nullptr) << c.json;
    }
}

TEST(TraceStatusExporter, TheLatestSpanLeavesItsStatusCodeInDecimal) {
    struct Case {
        std::vector<std::int32_t> codes;
        const char* text;
    };
    const Case cases[] = {
        {{0}, "0"},
        {{3}, "3"},
        {{13}, "13"},
        {{204}, "204"},
        {{0, 3, 13}, "13"},
        {{13, 0}, "0"},
        {{INT32_MIN}, "-2147483648"},
    };
    for (const auto& c : cases) {
        auto buffer = std::make_shared<TraceStatusBuffer>();
        // With a longer text already there, a write that replaced only the beginning would leave a
        // visible tail.
        buffer->Set("stale text that is longer than any status code");
        TraceStatusExporter exporter(buffer);
        for (auto code : c.codes) exporter.ExportSpan(spanWithStatus(code));
        EXPECT_EQ(buffer->Read(), c.text);
        buffer->Clear();
        EXPECT_EQ(buffer->Read(), "");
    }
    TraceStatusExporter withoutBuffer(nullptr);
    withoutBuffer.ExportSpan(spanWithStatus(13));  // writes nowhere, and does not crash
}

// Joins before returning, so the caller's read comes after End has finished on the other thread.
void endSpanOnAnotherThread(std::int32_t code) {
    std::thread server([code] {
        auto span = platform::trace::StartSpan("/v1.0/actors/fakeActorType/fakeActorID/state");
        span.SetStatus(code, "");
        span.End();
    });
    server.join();
}

// As in the traced tests: spans end on threads of the server while the test's
// thread reads and empties the text.
TEST(TraceStatusExporter, SpansEndedOnAnotherThreadReachTheReader) {
    auto buffer = std::make_shared<TraceStatusBuffer>();
    platform::trace::RegisterExporter(std::make_shared<TraceStatusExporter>(buffer));
    platform::trace::ApplyConfig({platform::trace::Sampler::AlwaysSample()});

    std::atomic<bool> done = false;
    std::thread server([&done] {
        for (int i = 0; i < 2000; ++i) {
            auto span = platform::trace::StartSpan("/v1.0/bindings/testbinding");
            span.SetStatus(i % 2 == 0 ? 3 : 13, "");
            span.End();
        }
        done = true;
    });
    // A read may find "3", "13" or nothing, but not a mixture; clearing on every seventh pass
    // makes this thread a writer too.
    for (int i = 0; !done; ++i) {
        const std::string seen = buffer->Read();
        EXPECT_TRUE(seen.empty() || seen == "3" || seen == "13") << seen;
        if (i % 7 == 0) buffer->Clear();
    }
    server.join();

    // The loop above can leave a code behind, so each round starts from an emptied buffer. Code 0
    // must then read as "0", not as empty.
    for (std::int32_t code : {0, 3, 13}) {
        buffer->Clear();
        endSpanOnAnotherThread(code);
        EXPECT_EQ(buffer->Read(), std::to_string(code));
    }
}

}  // namespace
