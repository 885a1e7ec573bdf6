#include "platform/text/utf8.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string_view>

namespace {

using platform::text::Utf8CharLength;

struct LengthCase {
    const char* what;
    std::string_view text;
    std::size_t length;
};

// Each edge of the well-formed ranges, from both sides, and what follows the
// first character never counts.
TEST(Utf8CharLength, MeasuresTheFirstCharacterOrRefusesIt) {
    const LengthCase cases[] = {
        {"empty", "", 0},
        {"ASCII, rest ignored", "a\xff", 1},
        {"NUL", std::string_view("\0x", 2), 1},
        {"DEL", "\x7f", 1},
        {"lone continuation byte", "\x80", 0},
        {"overlong two-byte lead C0", "\xc0\x80", 0},
        {"overlong two-byte lead C1", "\xc1\xbf", 0},
        {"two bytes, lowest", "\xc2\x80", 2},
        {"two bytes, highest", "\xdf\xbf", 2},
        {"two bytes, cut off", "\xc2", 0},
        {"two bytes, second not a continuation", "\xc2\x41", 0},
        {"three bytes, overlong E0 9F", "\xe0\x9f\xbf", 0},
        {"three bytes, lowest", "\xe0\xa0\x80", 3},
        {"three bytes, before the surrogates", "\xed\x9f\xbf", 3},
        {"three bytes, surrogate", "\xed\xa0\x80", 0},
        {"three bytes, highest", "\xef\xbf\xbf", 3},
        {"three bytes, third not a continuation", "\xe2\x82\x41", 0},
        {"three bytes, third byte C0", "\xe2\x82\xc0", 0},
        {"three bytes, cut off", "\xe2\x82", 0},
        {"four bytes, overlong F0 8F", "\xf0\x8f\xbf\xbf", 0},
        {"four bytes, lowest", "\xf0\x90\x80\x80", 4},
        {"four bytes, U+10FFFF", "\xf4\x8f\xbf\xbf", 4},
        {"four bytes, above U+10FFFF", "\xf4\x90\x80\x80", 0},
        {"four bytes, cut off", "\xf0\x9f\x98", 0},
        {"lead F5", "\xf5\x80\x80\x80", 0},
        {"lead FF", "\xff", 0},
        {"U+20AC then more", "\xe2\x82\xac\xe2\x82\xac", 3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Utf8CharLength(c.text), c.length) << c.what;
    }
}

}  // namespace
