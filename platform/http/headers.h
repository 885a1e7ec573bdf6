// Header names as this layer holds them: in canonical form, compared without
// regard to case. Shared by the request context, the server and the client.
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

// ASCII comparison without regard to case.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) noexcept;

// True when `name` is a token (RFC 9110): safe to write as a header name.
bool IsHeaderToken(std::string_view name) noexcept;

// True when `value` holds no line break or NUL: it cannot end its header line early.
bool IsHeaderValueSafe(std::string_view value) noexcept;

}  // namespace platform::http
