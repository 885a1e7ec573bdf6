// UTF-8 well-formedness, byte by byte: what the JSON writer and the agent
// exporter both need to turn ill-formed text into U+FFFD.
#pragma once

#include <cstddef>
#include <string_view>

namespace platform::text {

// The length of the well-formed UTF-8 character that `text` starts with (1 for
// ASCII), or 0 when it starts with none: empty, a stray continuation byte, an
// overlong form, a surrogate, a value above U+10FFFF or a cut-off sequence.
inline std::size_t Utf8CharLength(std::string_view text) {
    if (text.empty()) return 0;
    const auto lead = static_cast<unsigned char>(text[0]);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xbf;  // the range of the second byte
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0) low = 0xa0;   // no overlong forms
        if (lead == 0xed) high = 0x9f;  // no surrogates
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0) low = 0x90;
        if (lead == 0xf4) high = 0x8f;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    if (text.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (i == 1 ? (b < low || b > high) : (b < 0x80 || b > 0xbf)) return 0;
    }
    return length;
}

}  // namespace platform::text
