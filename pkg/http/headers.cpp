// Request headers into invocation metadata and back out of a result: the one
// packed text that carries every header, and the status a result asks for.
#include <charconv>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "pkg/http/api.h"

namespace runtime::http {
namespace {

using platform::http::RequestContext;

const std::string kHeadersKey = "headers";
const std::string kStatusCodeKey = "http.status_code";
constexpr std::string_view kHeaderEquals = "&__header_equals__&";
constexpr std::string_view kHeaderDelim = "&__header_delim__&";

// A decimal integer with an optional sign, digits only, within 64 bits.
bool parseDecimal(std::string_view text, std::int64_t& out) {
    // One sign at most; the parser itself takes a "-" but no "+".
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        if (digits.front() == '+') text.remove_prefix(1);
        digits.remove_prefix(1);
    }
    if (digits.empty()) return false;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
    }
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc{} && ptr == end;
}

}  // namespace

std::int64_t GetStatusCodeFromMetadata(const std::map<std::string, std::string>& metadata) {
    constexpr std::int64_t kDefaultStatus = 200;
    auto found = metadata.find(kStatusCodeKey);
    if (found == metadata.end()) return kDefaultStatus;
    std::int64_t status = 0;
    return parseDecimal(found->second, status) ? status : kDefaultStatus;
}

void api::setHeaders(const RequestContext& c, std::map<std::string, std::string>& metadata) const {
    // Measure first, so the packed text is allocated once.
    std::size_t size = 0;
    bool any = false;
    c.VisitRequestHeaders([&](std::string_view name, std::string_view value) {
        size += (any ? kHeaderDelim.size() : 0) + name.size() + kHeaderEquals.size() + value.size();
        any = true;
    });
    if (!any) return;

    std::string packed;
    packed.reserve(size);
    c.VisitRequestHeaders([&](std::string_view name, std::string_view value) {
        // Every item holds the separator, so only the first one finds the text empty.
        if (!packed.empty()) packed.append(kHeaderDelim);
        packed.append(name).append(kHeaderEquals).append(value);
    });
    metadata.insert_or_assign(kHeadersKey, std::move(packed));
}

void api::setHeadersOnRequest(const std::map<std::string, std::string>& metadata,
                              RequestContext& c) const {
    auto found = metadata.find(kHeadersKey);
    if (found == metadata.end()) return;

    std::string_view rest = found->second;
    for (;;) {
        const std::size_t delim = rest.find(kHeaderDelim);
        const std::string_view item = rest.substr(0, delim);
        if (const std::size_t equals = item.find(kHeaderEquals); equals != std::string_view::npos) {
            std::string_view value = item.substr(equals + kHeaderEquals.size());
            value = value.substr(0, value.find(kHeaderEquals));
            c.SetResponseHeader(item.substr(0, equals), value);
        }
        if (delim == std::string_view::npos) break;
        rest.remove_prefix(delim + kHeaderDelim.size());
    }
}

}  // namespace runtime::http
