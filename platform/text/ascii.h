// The small ASCII rules that protocol text is read by: token bytes, case
// without locale, blanks and comma-separated lists. One copy, shared by the
// HTTP layer and the JSON codec, so that every reader of a header or a key
// agrees on them.
#pragma once

#include <cstddef>
#include <string_view>

namespace platform::text {

// A byte of a token (RFC 9110 section 5.6.2): a letter, a digit or one of
// "!#$%&'*+-.^_`|~".
constexpr bool IsTokenByte(unsigned char c) noexcept {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// True when `text` is a token: not empty, and token bytes only.
constexpr bool IsToken(std::string_view text) noexcept {
    if (text.empty()) return false;
    for (char c : text) {
        if (!IsTokenByte(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

constexpr char ToLowerAscii(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char ToUpperAscii(char c) noexcept {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// ASCII comparison without regard to case; other bytes compare as they are.
constexpr bool EqualsIgnoreCase(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ToLowerAscii(a[i]) != ToLowerAscii(b[i])) return false;
    }
    return true;
}

// A space or a horizontal tab: the blanks that may surround a header value
// and the elements of a list.
constexpr bool IsBlank(char c) noexcept { return c == ' ' || c == '\t'; }

// `text` without the blanks at either end.
constexpr std::string_view TrimBlanks(std::string_view text) noexcept {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

// Calls `visit(element)` for each element of the comma-separated `list`, in
// order, each without its surrounding blanks; empty elements are visited too
// (an empty list is one empty element). Stops at the first call that returns
// false; true when none did.
template <class Visit>
constexpr bool EachListElement(std::string_view list, Visit&& visit) {
    for (;;) {
        const std::size_t comma = list.find(',');
        if (!visit(TrimBlanks(list.substr(0, comma)))) return false;
        if (comma == std::string_view::npos) return true;
        list.remove_prefix(comma + 1);
    }
}

// True when an element of the comma-separated `list` is `element`, compared
// without regard to case.
constexpr bool ListHasElement(std::string_view list, std::string_view element) noexcept {
    return !EachListElement(
        list, [element](std::string_view e) { return !EqualsIgnoreCase(e, element); });
}

}  // namespace platform::text
