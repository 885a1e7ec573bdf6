// Reading the request target: the path as handlers see it (decoded and
// normalised) and the query arguments in the order they were written.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform::http {

// One query argument, decoded.
struct QueryArg {
    std::string name;
    std::string value;
    // Written as "name=value" (or "name="), not as a bare "name".
    bool withEquals = false;

    bool operator==(const QueryArg&) const = default;
};

// Decodes "%XX" escapes; an escape that is not two hexadecimal digits stays as
// written. With `plusAsSpace`, "+" reads as a space (query syntax).
std::string PercentDecode(std::string_view text, bool plusAsSpace);

// The decoded path with repeated "/" collapsed and "." and ".." segments
// resolved, never above the root; always begins with "/". A trailing "/" (also
// one left by a final "." or "..") is kept.
std::string NormalisePath(std::string_view rawPath);

// The same into `out`, which keeps its capacity.
void NormalisePathInto(std::string_view rawPath, std::string& out);

// Splits a raw query (without the "?") on "&" and decodes names and values,
// "+" as a space. An argument with an empty name and an empty value is dropped.
std::vector<QueryArg> ParseQuery(std::string_view rawQuery);

// Appends the arguments of `rawQuery` to `args` (which keeps its capacity).
void ParseQueryInto(std::string_view rawQuery, std::vector<QueryArg>& args);

}  // namespace platform::http
