// What a handler gets for one request: the request as received (method,
// decoded path, query, headers, body), named values that code attaches to it,
// and the answer it builds (status, content type, headers, body). The server
// fills one per request; a default-constructed context is bare (no method,
// path, body or header) for tests and for code that packs headers.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.h"
#include "platform/http/headers.h"
#include "platform/http/uri.h"

namespace platform::http {

class Server;

// The content type of an answer with a body for which none was set.
inline constexpr std::string_view kDefaultContentType = "text/plain; charset=utf-8";

class RequestContext {
  public:
    RequestContext() = default;

    // ---- Request ----

    // The method as received.
    std::string_view Method() const noexcept { return method_; }
    // The path, percent-decoded and normalised, without the query.
    std::string_view Path() const noexcept { return path_; }
    // The query as received, without the "?".
    std::string_view QueryString() const noexcept { return rawQuery_; }
    // The query arguments in the order of the query.
    const std::vector<QueryArg>& QueryArgs() const noexcept { return queryArgs_; }
    // The value of the first argument named `name`; empty when there is none.
    std::string_view QueryValue(std::string_view name) const noexcept;

    // The request header named `name` (any case); empty when absent.
    std::string_view RequestHeader(std::string_view name) const noexcept;
    // Replaces the header of that name where it stands, or adds it after the others.
    void SetRequestHeader(std::string_view name, std::string_view value);
    // True when the request asks to close the connection after the answer.
    bool ConnectionClose() const noexcept { return connectionClose_; }

    // Calls `visit(name, value)` for each request header: "Host", "Content-Length",
    // "Content-Type", "User-Agent" and "Cookie" (all cookies in one value), each when
    // non-empty; then every other header in arrival order; last "Connection: close"
    // when the request asks to close the connection.
    template <class Visit>
    void VisitRequestHeaders(Visit&& visit) const;

    // The request body.
    const std::string& Body() const noexcept { return body_; }

    // Named values attached by code (route parameters among them), in attach order.
    // Setting a name again replaces its value in place.
    void SetUserValue(std::string_view name, std::string_view value);
    // The value named `name`; empty when there is none.
    std::string_view UserValue(std::string_view name) const noexcept;
    template <class Visit>
    void VisitUserValues(Visit&& visit) const {
        for (const auto& [name, value] : userValues_)
            visit(std::string_view(name), std::string_view(value));
    }

    // ---- Answer ----

    // The answer's status: 200 while none was set.
    int Status() const noexcept { return statusSet_ ? status_ : 200; }
    void SetStatus(int status) noexcept {
        status_ = status;
        statusSet_ = true;
    }

    std::string_view ContentType() const noexcept { return contentType_; }
    void SetContentType(std::string_view contentType);

    // Sets an answer header under its canonical name, replacing an earlier value
    // of that name. "Content-Type" sets the content type. "Content-Length",
    // "Transfer-Encoding" and "Connection" belong to the server and are ignored,
    // as is a name that is not a valid token; control bytes other than HTAB in a
    // value become spaces.
    void SetResponseHeader(std::string_view name, std::string_view value);
    // The answer header named `name` (any case), the content type included; empty when absent.
    std::string_view ResponseHeader(std::string_view name) const noexcept;
    // Calls `visit(name, value)` for each answer header set so far, in set order.
    template <class Visit>
    void VisitResponseHeaders(Visit&& visit) const {
        for (const Header& h : responseHeaders_)
            visit(std::string_view(h.name), std::string_view(h.value));
    }

    const std::string& ResponseBody() const noexcept { return responseBody_; }
    void SetResponseBody(std::string_view body) { responseBody_.assign(body); }
    void SetResponseBody(std::string&& body) noexcept { responseBody_ = std::move(body); }
    void AppendResponseBody(std::string_view more) { responseBody_.append(more); }

    // Clears everything set on the answer.
    void ResetResponse();

    // The whole answer as it goes on the wire: status line, header lines, an
    // empty line and the body unless the status (or a HEAD request) forbids one.
    // Fails for a status that is no final answer in three digits (outside 200 to 999).
    platform::Result<std::string> RenderResponse() const;

  private:
    friend class Server;

    // The answer without its body; `closeConnection` adds "Connection: close".
    platform::Error RenderHead(std::string& out, bool closeConnection) const;
    // Whether the body goes on the wire after the head.
    bool AnswerCarriesBody() const noexcept;

    // Clears request and answer, keeping allocated space for the next request.
    void Clear();
    // Takes one received header line, in arrival order.
    void AddReceivedHeader(std::string_view name, std::string_view value);

    // The request headers that are visited first, each in its own slot.
    enum Slot { kHost, kContentLength, kContentType, kUserAgent, kCookie, kSlotCount };
    static constexpr std::string_view kSlotNames[kSlotCount] = {
        "Host", "Content-Length", "Content-Type", "User-Agent", "Cookie"};
    static int SlotOf(std::string_view name) noexcept;

    std::string method_;
    std::string path_;
    std::string rawQuery_;
    std::vector<QueryArg> queryArgs_;
    std::string slots_[kSlotCount];
    std::vector<Header> otherHeaders_;
    bool connectionClose_ = false;
    std::string body_;
    std::vector<std::pair<std::string, std::string>> userValues_;

    int status_ = 0;
    bool statusSet_ = false;
    std::string contentType_;
    std::vector<Header> responseHeaders_;
    std::string responseBody_;
};

template <class Visit>
void RequestContext::VisitRequestHeaders(Visit&& visit) const {
    for (int slot = 0; slot < kSlotCount; ++slot) {
        if (!slots_[slot].empty()) visit(kSlotNames[slot], std::string_view(slots_[slot]));
    }
    for (const Header& h : otherHeaders_)
        visit(std::string_view(h.name), std::string_view(h.value));
    if (connectionClose_) visit(std::string_view("Connection"), std::string_view("close"));
}

}  // namespace platform::http
