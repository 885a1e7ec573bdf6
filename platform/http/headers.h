// Header names and values as this layer holds and checks them: names in
// canonical form, values that cannot break their line, and the host a Host
// line (or an absolute target's authority) names. Shared by the request
// context, the server and the client.
#pragma once

#include <string>
#include <string_view>

namespace platform::http {

// One header line: a name and its value.
struct Header {
    std::string name;
    std::string value;

    bool operator==(const Header&) const = default;
};

// The first letter and every letter after a "-" in upper case, every other
// letter in lower case: "x-correlation-ID" becomes "X-Correlation-Id".
std::string CanonicalHeaderName(std::string_view name);

// Brings `name` to canonical form in place.
void CanonicaliseHeaderName(std::string& name);

// True when `value` holds no line break or NUL: it cannot end its header line early.
bool IsHeaderValueSafe(std::string_view value) noexcept;

// True when `text` is a host with an optional port, as a Host line and the
// authority of an absolute target name one (RFC 9110 sections 4.2.1, 7.2): a
// name of unreserved bytes, sub-delimiters other than "," and
// percent-escapes (an IPv4 address among them), or an IPv6 address or a
// future IP literal in brackets; then ":" and at most 65535 in decimal, or
// nothing. Not empty, no userinfo. A "," would make it a list of hosts.
bool IsHostAndPort(std::string_view text) noexcept;

}  // namespace platform::http
