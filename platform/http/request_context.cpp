#include "platform/http/request_context.h"

#include <algorithm>
#include <charconv>

#include "platform/text/ascii.h"

namespace platform::http {
namespace {

// Headers that frame the message; the server writes them from what it sends.
bool IsServerOwned(std::string_view canonicalName) noexcept {
    // The comparison is exact, so the caller must canonicalise first; "content-length" would not
    // match here.
    return canonicalName == "Content-Length" || canonicalName == "Transfer-Encoding" ||
           canonicalName == "Connection";
}

// A value must not end its header line early nor make the answer unreadable:
// every control byte but HTAB is forbidden in a field value.
void AssignHeaderValue(std::string& out, std::string_view value) {
    out.assign(value);
    // Each forbidden byte becomes one space, so the length is kept: "a", CR, LF, "b" turns into
    // "a", two spaces, "b". The unsigned cast keeps bytes from 0x80 up, such as UTF-8 text, from
    // looking negative and being blanked.
    for (char& c : out) {
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) c = ' ';
    }
}

bool StatusForbidsBody(int status) noexcept {
    return (status >= 100 && status < 200) || status == 204 || status == 304;
}

// The reason phrases of RFC 9110 and of the registered extensions; others get none.
std::string_view ReasonPhrase(int status) noexcept {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 102:
            return "Processing";
        case 103:
            return "Early Hints";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non-Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 208:
            return "Already Reported";
        case 226:
            return "IM Used";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Content Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Content";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 425:
            return "Too Early";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 511:
            return "Network Authentication Required";
        default:
            // An unlisted code gives an empty phrase, and the status line then ends in the space
            // after the digits.
            return {};
    }
}

}  // namespace

int RequestContext::SlotOf(std::string_view name) noexcept {
    for (int slot = 0; slot < kSlotCount; ++slot) {
        if (text::EqualsIgnoreCase(name, kSlotNames[slot])) return slot;
    }
    return -1;
}

std::string_view RequestContext::QueryValue(std::string_view name) const noexcept {
    for (const QueryArg& arg : queryArgs_) {
        // Names are matched with case, and the first of several equal names wins. An absent
        // argument and one with an empty value both read as empty.
        if (arg.name == name) return arg.value;
    }
    return {};
}

std::string_view RequestContext::RequestHeader(std::string_view name) const noexcept {
    if (int slot = SlotOf(name); slot >= 0) return slots_[slot];
    if (text::EqualsIgnoreCase(name, "Connection")) return connectionClose_ ? "close" : "";
    for (const Header& h : otherHeaders_) {
        if (text::EqualsIgnoreCase(h.name, name)) return h.value;
    }
    return {};
}

void RequestContext::SetRequestHeader(std::string_view name, std::string_view value) {
    if (int slot = SlotOf(name); slot >= 0) {
        slots_[slot].assign(value);
        return;
    }
    if (text::EqualsIgnoreCase(name, "Connection")) {
        connectionClose_ = text::ListHasElement(value, "close");
        return;
    }
    auto first = std::find_if(otherHeaders_.begin(), otherHeaders_.end(), [&](const Header& h) {
        return text::EqualsIgnoreCase(h.name, name);
    });
    if (first == otherHeaders_.end()) {
        Header& added = otherHeaders_.emplace_back();
        added.name.assign(name);
        CanonicaliseHeaderName(added.name);
        added.value.assign(value);
        return;
    }
    first->value.assign(value);
    // The one kept header stands for every earlier line of that name.
    otherHeaders_.erase(
        std::remove_if(std::next(first), otherHeaders_.end(),
                       [&](const Header& h) { return text::EqualsIgnoreCase(h.name, name); }),
        otherHeaders_.end());
}

void RequestContext::AddReceivedHeader(std::string_view name, std::string_view value) {
    if (int slot = SlotOf(name); slot >= 0) {
        std::string& held = slots_[slot];
        if (slot == kCookie && !held.empty()) {
            held.append("; ").append(value);
        } else if (held.empty()) {
            held.assign(value);
        }
        return;
    }
    if (text::EqualsIgnoreCase(name, "Connection")) return;  // the server reads it from the message
    Header& added = otherHeaders_.emplace_back();
    added.name.assign(name);
    CanonicaliseHeaderName(added.name);
    added.value.assign(value);
}

void RequestContext::SetUserValue(std::string_view name, std::string_view value) {
    for (auto& [heldName, heldValue] : userValues_) {
        // Exact match, unlike header names: keys differing only in case are separate entries.
        if (heldName == name) {
            heldValue.assign(value);
            return;
        }
    }
    userValues_.emplace_back(std::string(name), std::string(value));
}

std::string_view RequestContext::UserValue(std::string_view name) const noexcept {
    for (const auto& [heldName, heldValue] : userValues_) {
        if (heldName == name) return heldValue;
    }
    return {};
}

void RequestContext::SetContentType(std::string_view contentType) {
    AssignHeaderValue(contentType_, contentType);
}

void RequestContext::SetResponseHeader(std::string_view name, std::string_view value) {
    if (!text::IsToken(name)) return;
    std::string canonical = CanonicalHeaderName(name);
    if (IsServerOwned(canonical)) return;
    if (canonical == "Content-Type") {
        SetContentType(value);
        return;
    }
    for (Header& h : responseHeaders_) {
        if (h.name == canonical) {
            AssignHeaderValue(h.value, value);
            return;
        }
    }
    Header& added = responseHeaders_.emplace_back();
    added.name = std::move(canonical);
    AssignHeaderValue(added.value, value);
}

std::string_view RequestContext::ResponseHeader(std::string_view name) const noexcept {
    if (text::EqualsIgnoreCase(name, "Content-Type")) return contentType_;
    for (const Header& h : responseHeaders_) {
        if (text::EqualsIgnoreCase(h.name, name)) return h.value;
    }
    return {};
}

// Drops the answer built so far but leaves the request, its user values and connectionClose_ as
// they are.
void RequestContext::ResetResponse() {
    status_ = 0;
    statusSet_ = false;
    contentType_.clear();
    responseHeaders_.clear();
    responseBody_.clear();
}

// Empties the request side field by field and leaves the answer to ResetResponse. A request field
// added to the class needs clearing here as well, or its old value would survive into the next use
// of the object.
void RequestContext::Clear() {
    method_.clear();
    path_.clear();
    rawQuery_.clear();
    queryArgs_.clear();
    for (std::string& slot : slots_) slot.clear();
    otherHeaders_.clear();
    connectionClose_ = false;
    body_.clear();
    userValues_.clear();
    ResetResponse();
}

bool RequestContext::AnswerCarriesBody() const noexcept {
    // Stricter than the test in RenderHead: a HEAD answer has its length announced but gets no
    // body bytes. The method is compared with case.
    return !StatusForbidsBody(Status()) && method_ != "HEAD";
}

// Appends to `out` without clearing it. The status is checked before the first append, so on an
// error `out` is left as it was.
platform::Error RequestContext::RenderHead(std::string& out, bool closeConnection) const {
    const int status = Status();
    // Three digits, and final: a 1xx would leave the client waiting for the answer.
    if (status < 200 || status > 999) {
        return platform::Error::New("invalid status code " + std::to_string(status));
    }
    const bool bodyAllowed = !StatusForbidsBody(status);

    char digits[4] = {};
    // The range check above guarantees exactly three digits, so the conversion always fits and all
    // three characters can be appended.
    std::to_chars(digits, digits + 3, status);
    out.append("HTTP/1.1 ").append(digits, 3).push_back(' ');
    out.append(ReasonPhrase(status)).append("\r\n");

    // A type that was set is written even when no body follows; the default is used only when
    // there are body bytes to describe.
    if (!contentType_.empty()) {
        out.append("Content-Type: ").append(contentType_).append("\r\n");
    } else if (bodyAllowed && !responseBody_.empty()) {
        out.append("Content-Type: ").append(kDefaultContentType).append("\r\n");
    }
    for (const Header& h : responseHeaders_) {
        out.append(h.name).append(": ").append(h.value).append("\r\n");
    }
    // An empty body still gets "Content-Length: 0", which tells the client that nothing follows.
    // Statuses 204 and 304 get no length line at all.
    if (bodyAllowed) {
        // The largest 64-bit size has 20 digits, so the conversion cannot run out of room.
        char length[24];
        auto end = std::to_chars(length, length + sizeof length, responseBody_.size()).ptr;
        out.append("Content-Length: ").append(length, end).append("\r\n");
    }
    if (closeConnection) out.append("Connection: close\r\n");
    // The blank line ends the header section, so every header has to be appended before it.
    out.append("\r\n");
    return {};
}

platform::Result<std::string> RequestContext::RenderResponse() const {
    platform::Result<std::string> rendered;
    // Room for the body plus an allowance for the head; a longer head only makes the string grow.
    rendered.value.reserve(128 + responseBody_.size());
    rendered.error = RenderHead(rendered.value, connectionClose_);
    if (rendered.error) {
        // On failure the caller gets the error with an empty string, never a partial answer.
        rendered.value.clear();
    } else if (AnswerCarriesBody()) {
        rendered.value.append(responseBody_);
    }
    return rendered;
}

}  // namespace platform::http
