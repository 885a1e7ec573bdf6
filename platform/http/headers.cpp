#include "platform/http/headers.h"

#include <arpa/inet.h>

#include "platform/text/ascii.h"

namespace platform::http {
namespace {

bool IsHexDigit(char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsUnreserved(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// The sub-delimiters of RFC 3986 but ",".
bool IsHostSubDelimiter(char c) noexcept {
    return std::string_view("!$&'()*+;=").find(c) != std::string_view::npos;
}

// A reg-name (which an IPv4 address is written as too), not empty.
bool IsRegisteredName(std::string_view name) noexcept {
    if (name.empty()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c == '%') {
            if (i + 2 >= name.size() || !IsHexDigit(name[i + 1]) || !IsHexDigit(name[i + 2]))
                return false;
            i += 2;
        } else if (!IsUnreserved(c) && !IsHostSubDelimiter(c)) {
            return false;
        }
    }
    return true;
}

// What an IP literal holds between its brackets: an IPv6 address, or
// "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" ).
bool IsIpLiteral(std::string_view literal) noexcept {
    if (!literal.empty() && (literal.front() == 'v' || literal.front() == 'V')) {
        const std::size_t dot = literal.find('.');
        if (dot == std::string_view::npos || dot == 1 || dot + 1 == literal.size()) return false;
        for (char c : literal.substr(1, dot - 1))
            if (!IsHexDigit(c)) return false;
        for (char c : literal.substr(dot + 1))
            if (!IsUnreserved(c) && !IsHostSubDelimiter(c) && c != ':') return false;
        return true;
    }
    // The longest IPv6 address in text is 45 bytes.
    char address[64];
    if (literal.size() >= sizeof address) return false;
    literal.copy(address, literal.size());
    address[literal.size()] = '\0';
    in6_addr parsed;
    return ::inet_pton(AF_INET6, address, &parsed) == 1;
}

// Decimal digits of a value of at most 65535, or none.
bool IsPort(std::string_view port) noexcept {
    unsigned value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 65535) return false;
    }
    return true;
}

}  // namespace

void CanonicaliseHeaderName(std::string& name) {
    bool upper = true;
    for (char& c : name) {
        c = upper ? text::ToUpperAscii(c) : text::ToLowerAscii(c);
        upper = c == '-';
    }
}

std::string CanonicalHeaderName(std::string_view name) {
    std::string canonical(name);
    CanonicaliseHeaderName(canonical);
    return canonical;
}

bool IsHeaderValueSafe(std::string_view value) noexcept {
    // The explicit length of 3 matters: built from the pointer alone, the view would end before
    // the NUL and never search for it.
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool IsHostAndPort(std::string_view text) noexcept {
    std::string_view rest;
    if (text.starts_with('[')) {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos || !IsIpLiteral(text.substr(1, close - 1)))
            return false;
        rest = text.substr(close + 1);
    } else {
        const std::size_t colon = text.find(':');
        if (!IsRegisteredName(text.substr(0, colon))) return false;
        if (colon != std::string_view::npos) rest = text.substr(colon);
    }
    if (rest.empty()) return true;
    return rest.front() == ':' && IsPort(rest.substr(1));
}

}  // namespace platform::http
