/*
 * Checks both directions of the correlation header value with tables of cases. Expected contexts
 * are built by a small hex reader of the test's own, so a mistake in the production hex code
 * cannot cancel itself out. Serialize cases compare whole strings, and Deserialize cases compare
 * whole contexts. The closing checks tie a missing trace id to HasTraceID().
 */
#include "pkg/diagnostics/tracing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using platform::trace::SpanContext;
using runtime::diagnostics::DeserializeSpanContext;
using runtime::diagnostics::SerializeSpanContext;

// Bytes from hex written out in full, missing bytes zero.
template <class ID>
ID id(std::string_view hex) {
    ID out{};
    // A lone last digit is left out, and nothing here bounds i by the size of the ID, so hex must
    // hold no more pairs than the ID has bytes.
    for (std::size_t i = 0; 2 * i + 1 < hex.size(); ++i) {
        // std::stoi throws when a pair starts with no hex digit, so broken input belongs in the
        // header strings under test, not here.
        out[i] =
            static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
    }
    return out;
}

SpanContext context(std::string_view spanHex, std::string_view traceHex, std::uint32_t options) {
    // The trace state keeps its default, as it does in DeserializeSpanContext, so a context built
    // here can equal a parsed one.
    SpanContext c;
    c.spanID = id<platform::trace::SpanID>(spanHex);
    c.traceID = id<platform::trace::TraceID>(traceHex);
    c.traceOptions = options;
    return c;
}

// No byte repeats within either id, so a swapped or shifted byte changes the result.
const SpanContext kSample = context("a1b2c3d4e5f60718", "00112233445566778899aabbccddeeff", 1);

TEST(CorrelationID, Serialize) {
    SpanContext withState = kSample;
    withState.traceState = platform::trace::TraceState{{{"vendor", "x"}}};
    struct Case {
        const char* name;
        SpanContext ctx;
        std::string value;
    };
    // A short id is padded on the right: "ff" becomes byte 0xff and seven zero bytes, written as
    // ff00000000000000. The options value 4294967295 has ten digits, which exactly fills the
    // serializer's digit buffer.
    const Case cases[] = {
        {"span id first", kSample, "a1b2c3d4e5f60718;00112233445566778899aabbccddeeff;1"},
        {"trace state dropped", withState, "a1b2c3d4e5f60718;00112233445566778899aabbccddeeff;1"},
        {"zeros kept", context("", "", 0), "0000000000000000;00000000000000000000000000000000;0"},
        {"options in decimal", context("ff", "01", 4294967295),
         "ff00000000000000;01000000000000000000000000000000;4294967295"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SerializeSpanContext(c.ctx), c.value) << c.name;
    }
}

TEST(CorrelationID, Deserialize) {
    const std::string trace = "00112233445566778899aabbccddeeff";
    struct Case {
        const char* name;
        std::string value;
        SpanContext ctx;
    };
    // The options cases pin the order of checks in readOptions. 4294967295x is still within range
    // when the x is met, so it reads as 0, while 99999999999x passes the limit at its tenth digit
    // and returns the largest value before the x is seen. Forty nines stop at the tenth digit too,
    // so the 64-bit sum cannot overflow.
    const Case cases[] = {
        {"round trip", SerializeSpanContext(kSample), kSample},
        {"upper-case digits", "ABCDEF0123456789;" + trace + ";1",
         context("abcdef0123456789", trace, 1)},
        {"long span id uses 16 digits", "a1b2c3d4e5f6071899aa;" + trace + ";1",
         context("a1b2c3d4e5f60718", trace, 1)},
        {"short span id fills from the left", "a1b2c3;" + trace + ";1",
         context("a1b2c3", trace, 1)},
        {"bad digit stops", "12zz34;" + trace + ";1", context("12", trace, 1)},
        {"odd digit dropped", "abc;" + trace + ";1", context("ab", trace, 1)},
        {"one digit", "a;" + trace + ";1", context("", trace, 1)},
        {"long trace id uses 32 digits", "a1b2c3d4e5f60718;" + trace + "1234;0",
         context("a1b2c3d4e5f60718", trace, 0)},
        {"broken trace id", "a1b2c3d4e5f60718;0011x2;0", context("a1b2c3d4e5f60718", "0011", 0)},
        {"empty parts", ";;1", context("", "", 1)},
        {"options with other bits", "a1b2c3d4e5f60718;" + trace + ";6",
         context("a1b2c3d4e5f60718", trace, 6)},
        {"options leading zeros", ";;007", context("", "", 7)},
        {"options empty", ";;", context("", "", 0)},
        {"options minus", ";;-1", context("", "", 0)},
        {"options plus", ";;+1", context("", "", 0)},
        {"options blank", ";; 1", context("", "", 0)},
        {"options non-digit", ";;12x", context("", "", 0)},
        {"options largest", ";;4294967295", context("", "", 4294967295)},
        {"options largest then non-digit", ";;4294967295x", context("", "", 0)},
        {"options past 32 bits", ";;4294967296", context("", "", 4294967295)},
        {"options past 32 bits before a non-digit", ";;99999999999x", context("", "", 4294967295)},
        {"options far past 64 bits", ";;" + std::string(40, '9'), context("", "", 4294967295)},
        {"extra parts ignored", "a1b2c3d4e5f60718;" + trace + ";1;junk;;",
         context("a1b2c3d4e5f60718", trace, 1)},
        // Shorter values read with their missing fields zero.
        {"one part", "a1b2c3d4e5f60718", context("a1b2c3d4e5f60718", "", 0)},
        {"two parts", "a1b2c3d4e5f60718;" + trace, context("a1b2c3d4e5f60718", trace, 0)},
        {"empty", "", context("", "", 0)},
    };
    for (const auto& c : cases) {
        const SpanContext got = DeserializeSpanContext(c.value);
        EXPECT_EQ(got, c.ctx) << c.name << ": " << SerializeSpanContext(got);
    }
    EXPECT_FALSE(DeserializeSpanContext("a1b2c3d4e5f60718").HasTraceID());
    EXPECT_TRUE(DeserializeSpanContext(SerializeSpanContext(kSample)).HasTraceID());
}

}  // namespace
