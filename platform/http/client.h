// The HTTP/1.1 client: sends a request over a connection from its dial
// function and gives back the answer. Idle connections are kept and reused; a
// kept connection that the server has closed is replaced by a new dial. No
// proxy, no time limits, no cookie store. It adds Host, its User-Agent, the
// Content-Length of a body and "Accept-Encoding: gzip" by itself, and undoes a
// gzip answer that it asked for.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/http/headers.h"
#include "platform/http/listener.h"

namespace platform::http {

// Sent as User-Agent unless the request names its own.
inline constexpr std::string_view kDefaultUserAgent = "tolm-http-client/1.0";

struct Request {
    std::string method;
    // "http://host[:port]/path?query"; the host goes into the Host header.
    std::string url;
    // Sent in this order after the client's own headers; Content-Length and
    // Transfer-Encoding are the client's and are ignored here.
    std::vector<Header> headers;
    std::string body;

    bool operator==(const Request&) const = default;
};

struct Response {
    int status = 0;
    // Canonical header name -> its values in the order received.
    std::map<std::string, std::vector<std::string>> headers;
    std::string body;

    // The first value of the header `name` (any case); empty when absent.
    std::string_view HeaderValue(std::string_view name) const;

    bool operator==(const Response&) const = default;
};

// Opens a new connection to the server; called whenever no kept one is usable.
using DialFunction = std::function<platform::Result<Connection>()>;

class Client {
  public:
    // A client without a dial function: every request fails until one is given.
    Client();
    explicit Client(DialFunction dial);
    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;
    ~Client();

    // Sends `request` and reads the whole answer. Safe to call from several
    // threads at once; each call uses a connection of its own.
    platform::Result<Response> Do(const Request& request);

    // Closes the connections kept for reuse.
    void CloseIdleConnections();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::http
