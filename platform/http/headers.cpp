/*
 * Classifies and rewrites header names and values byte by byte, using ASCII ranges rather than the
 * locale. Canonicalising and caseless comparison share the same two case mappings, so a name
 * compares equal to its own canonical form. The token and value checks only report and change
 * nothing.
 */
#include "platform/http/headers.h"

namespace platform::http {
namespace {

constexpr char ToLower(char c) noexcept { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
constexpr char ToUpper(char c) noexcept { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

constexpr bool IsTokenChar(unsigned char c) noexcept {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '!':
        case '#':
        case '$':
        case '%':
        case '&':
        case '\'':
        case '*':
        case '+':
        case '-':
        case '.':
        case '^':
        case '_':
        case '`':
        case '|':
        case '~':
            return true;
        default:
            return false;
    }
}

}  // namespace

void CanonicaliseHeaderName(std::string& name) {
    bool upper = true;
    for (char& c : name) {
        c = upper ? ToUpper(c) : ToLower(c);
        // Set from the byte just written, so doubled dashes need no special case: "x--ID" becomes
        // "X--Id".
        upper = c == '-';
    }
}

std::string CanonicalHeaderName(std::string_view name) {
    std::string canonical(name);
    CanonicaliseHeaderName(canonical);
    return canonical;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ToLower(a[i]) != ToLower(b[i])) return false;
    }
    return true;
}

bool IsHeaderToken(std::string_view name) noexcept {
    if (name.empty()) return false;
    for (char c : name) {
        if (!IsTokenChar(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

bool IsHeaderValueSafe(std::string_view value) noexcept {
    // The explicit length of 3 matters: built from the pointer alone, the view would end before
    // the NUL and never search for it.
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace platform::http
