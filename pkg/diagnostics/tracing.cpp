#include "pkg/diagnostics/tracing.h"

#include <charconv>
#include <cstdint>
#include <limits>

namespace runtime::diagnostics {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

template <std::size_t N>
void appendHex(std::string& out, const std::array<std::uint8_t, N>& bytes) {
    for (std::uint8_t b : bytes) {
        out.push_back(kHexDigits[b >> 4]);
        out.push_back(kHexDigits[b & 0xf]);
    }
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Fills `bytes` from the left with whole digit pairs, up to the first bad digit.
template <std::size_t N>
void readHex(std::string_view text, std::array<std::uint8_t, N>& bytes) {
    for (std::size_t i = 0; i < N && 2 * i + 1 < text.size(); ++i) {
        const int high = hexValue(text[2 * i]);
        const int low = hexValue(text[2 * i + 1]);
        if (high < 0 || low < 0) return;
        bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
}

// Digits only; a number past 32 bits reads as the largest value, even when a
// bad character follows, and anything else malformed reads as 0.
std::uint32_t readOptions(std::string_view text) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
    if (text.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > kMax) return static_cast<std::uint32_t>(kMax);
    }
    return static_cast<std::uint32_t>(value);
}

// The next ";"-separated field of `rest`, which loses it; empty once exhausted.
std::string_view nextField(std::string_view& rest) {
    const auto semicolon = rest.find(';');
    const std::string_view field = rest.substr(0, semicolon);
    rest = semicolon == std::string_view::npos ? std::string_view{} : rest.substr(semicolon + 1);
    return field;
}

}  // namespace

std::string SerializeSpanContext(const platform::trace::SpanContext& ctx) {
    std::string out;
    out.reserve(2 * ctx.spanID.size() + 2 * ctx.traceID.size() + 2 + 10);
    appendHex(out, ctx.spanID);
    out.push_back(';');
    appendHex(out, ctx.traceID);
    out.push_back(';');
    char digits[10];
    const auto end = std::to_chars(digits, digits + sizeof digits, ctx.traceOptions).ptr;
    out.append(digits, end);
    return out;
}

platform::trace::SpanContext DeserializeSpanContext(std::string_view ctx) {
    platform::trace::SpanContext result;
    std::string_view rest = ctx;
    readHex(nextField(rest), result.spanID);
    readHex(nextField(rest), result.traceID);
    result.traceOptions = readOptions(nextField(rest));
    return result;
}

}  // namespace runtime::diagnostics
