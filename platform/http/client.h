// The HTTP/1.1 client: sends a request over a connection from its dial
// function and gives back the answer. Idle connections are kept and reused; a
// kept connection that the server has closed is replaced by a new dial. No
// proxy, no time limits, no cookie store. It adds Host, its User-Agent, the
// Content-Length of a body and "Accept-Encoding: gzip" by itself, and undoes a
// gzip answer that it asked for. An answer body is bounded by the client's
// settings, on the wire and once inflated.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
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

// The header lines of an answer as the parser holds them, names as received;
// every lookup is without regard to case, and names are canonical where this
// gives them out.
class ResponseHeaders {
  public:
    ResponseHeaders() = default;
    ResponseHeaders(std::initializer_list<std::pair<std::string_view, std::string_view>> lines);
    explicit ResponseHeaders(boost::beast::http::fields parsed) noexcept
        : fields_(std::move(parsed)) {}

    // The first value of `name`; empty when absent.
    std::string_view Value(std::string_view name) const;
    // Every value of `name`, in the order received.
    std::vector<std::string_view> Values(std::string_view name) const;
    std::size_t Count(std::string_view name) const;
    bool Contains(std::string_view name) const { return Count(name) != 0; }

    void Add(std::string_view name, std::string_view value);
    void Erase(std::string_view name);

    // Calls `visit(name, value)` for each line in the order received; `name` as received.
    template <class Visit>
    void ForEach(Visit&& visit) const {
        for (const auto& field : fields_) {
            auto name = field.name_string();
            auto value = field.value();
            visit(std::string_view(name.data(), name.size()),
                  std::string_view(value.data(), value.size()));
        }
    }

    // The same names, in canonical form, each with the same values in the same order.
    bool operator==(const ResponseHeaders& other) const;

  private:
    boost::beast::http::fields fields_;
};

struct Response {
    int status = 0;
    ResponseHeaders headers;
    std::string body;

    // The first value of the header `name` (any case); empty when absent.
    std::string_view HeaderValue(std::string_view name) const;

    bool operator==(const Response&) const = default;
};

// Opens a new connection to the server; called whenever no kept one is usable.
using DialFunction = std::function<platform::Result<Connection>()>;

struct ClientSettings {
    // The largest answer body taken, as declared, as received (chunked or read
    // to the close) and once a gzip answer is inflated; a larger one is an error.
    std::size_t maxResponseBodyBytes = 64 * 1024 * 1024;

    bool operator==(const ClientSettings&) const = default;
};

class Client {
  public:
    // A client without a dial function: every request fails until one is given.
    Client();
    explicit Client(DialFunction dial, ClientSettings settings = {});
    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;
    ~Client();

    // Sends `request` and reads the whole answer; every failure is an error
    // value. Safe to call from several threads at once; each call uses a
    // connection of its own, and a thread gets back the one it used last
    // whenever that one is idle, so its requests stay on one connection.
    platform::Result<Response> Do(const Request& request);

    // Closes the connections kept for reuse.
    void CloseIdleConnections();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::http
