/*
 * Turns the raw path and query of a request target into decoded values. Percent-decoding is
 * shared: paths are decoded whole and then resolved segment by segment, while queries are split
 * first and each name and value decoded afterwards. The "Into" functions write to a string or
 * vector the caller supplies, and the others wrap them to return a fresh one. No state is kept
 * between calls, and malformed escapes pass through as text.
 */
#include "platform/http/uri.h"

namespace platform::http {
namespace {

int HexValue(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Appends to `out` without clearing it. An escape needs two hex digits after the "%", so "%41"
// gives 4 * 16 + 1 = 65, "A", while "%4" and "%zz" are kept as written. Output is not scanned
// again: "%2541" becomes "%41".
void AppendDecoded(std::string& out, std::string_view text, bool plusAsSpace) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%' && i + 2 < text.size()) {
            int high = HexValue(text[i + 1]);
            int low = HexValue(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        } else if (c == '+' && plusAsSpace) {
            c = ' ';
        }
        out.push_back(c);
    }
}

}  // namespace

std::string PercentDecode(std::string_view text, bool plusAsSpace) {
    std::string out;
    out.reserve(text.size());
    AppendDecoded(out, text, plusAsSpace);
    return out;
}

namespace {

// True when normalising would change nothing: the common case, copied as it stands.
bool IsNormal(std::string_view path) noexcept {
    if (path.empty() || path.front() != '/') return false;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '%') return false;
        if (path[i] == '/' && i + 1 < path.size()) {
            char next = path[i + 1];
            if (next == '/') return false;
            // Matches only whole "." and ".." segments, so "/.x" and "/..." still count as normal.
            if (next == '.' &&
                (i + 2 == path.size() || path[i + 2] == '/' ||
                 (path[i + 2] == '.' && (i + 3 == path.size() || path[i + 3] == '/')))) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

// `rawPath` must not view `out`, which is cleared before the path is read. Normalise a path only
// once, as a second pass would decode any "%" the first one produced.
void NormalisePathInto(std::string_view rawPath, std::string& out) {
    out.clear();
    if (IsNormal(rawPath)) {
        out.append(rawPath);
        return;
    }
    // Decoding first means an escaped "." or "/" is resolved like a written one,
    // so no spelling of ".." climbs above the root.
    const std::string decoded = PercentDecode(rawPath, false);
    out.reserve(decoded.size() + 1);
    out.push_back('/');

    std::size_t pos = 0;
    bool endsInDirectory = false;
    while (pos <= decoded.size()) {
        std::size_t next = decoded.find('/', pos);
        if (next == std::string::npos) next = decoded.size();
        std::string_view segment(decoded.data() + pos, next - pos);
        const bool last = next == decoded.size();
        if (segment.empty() || segment == ".") {
            endsInDirectory = last && (segment == "." || pos > 0);
        } else if (segment == "..") {
            // Drop the last kept segment; `out` always ends in "/" here.
            if (out.size() > 1) {
                // The search starts before the trailing "/": with "/a/b/" it finds index 2 and
                // leaves "/a/".
                std::size_t cut = out.find_last_of('/', out.size() - 2);
                out.resize(cut + 1);
            }
            endsInDirectory = last;
        } else {
            out.append(segment);
            out.push_back('/');
            endsInDirectory = false;
        }
        pos = next + 1;
    }
    // Each kept segment added a "/", so "/a/../b" ends up as "/b/" and loses the last one here,
    // while "/a/b/.." stays "/a/". The root "/" is never removed.
    if (!endsInDirectory && out.size() > 1) out.pop_back();
}

std::string NormalisePath(std::string_view rawPath) {
    std::string out;
    NormalisePathInto(rawPath, out);
    return out;
}

// Adds to `args` without clearing it, keeping order and duplicates. Splitting before decoding lets
// an escaped "&" or "=" stay inside a name or value.
void ParseQueryInto(std::string_view rawQuery, std::vector<QueryArg>& args) {
    std::size_t pos = 0;
    while (pos <= rawQuery.size()) {
        std::size_t next = rawQuery.find('&', pos);
        if (next == std::string_view::npos) next = rawQuery.size();
        std::string_view piece = rawQuery.substr(pos, next - pos);
        pos = next + 1;

        std::size_t eq = piece.find('=');
        std::string_view name = piece.substr(0, eq);
        std::string_view value =
            eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
        // Skips empty pieces, as in "a&&b", and also a lone "=".
        if (name.empty() && value.empty()) continue;

        QueryArg& arg = args.emplace_back();
        AppendDecoded(arg.name, name, true);
        AppendDecoded(arg.value, value, true);
        // Tells "a" from "a=", which both have an empty value.
        arg.withEquals = eq != std::string_view::npos;
    }
}

std::vector<QueryArg> ParseQuery(std::string_view rawQuery) {
    std::vector<QueryArg> args;
    ParseQueryInto(rawQuery, args);
    return args;
}

}  // namespace platform::http
