// The settings that tell one JSON configuration from another. Decoding does not
// depend on them; only the bytes an encoder writes do.
#pragma once

#include <cstddef>

namespace platform::json {

enum class FloatFormat {
    // The shortest text that reads back as the same double; an exponent only
    // below 1e-6 and from 1e21 on.
    kShortest,
    // At most six decimals, trailing zeros dropped.
    kSixDecimals,
};

struct Config {
    // "<", ">", "&", U+2028 and U+2029 inside texts as \u escapes, so the
    // output can sit inside HTML.
    bool escapeHTML = false;
    // Members of JSON objects in byte order of their keys. Text maps are
    // ordered so already; this sorts the objects held in JSON values.
    bool sortKeys = false;
    FloatFormat floats = FloatFormat::kShortest;

    bool operator==(const Config&) const = default;
};

// Deepest nesting of arrays and objects that is read or written; deeper input
// is refused rather than risk the stack.
inline constexpr std::size_t kMaxDepth = 512;

}  // namespace platform::json
