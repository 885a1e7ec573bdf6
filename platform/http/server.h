// The HTTP/1.1 server: serves every connection of a listener on a thread of
// its own with keep-alive, hands each request to the handler as a
// RequestContext and writes the answer the handler built.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>

#include "platform/error/error.h"
#include "platform/http/listener.h"
#include "platform/http/request_context.h"

namespace platform::http {

using Handler = std::function<void(RequestContext&)>;

struct Settings {
    // A larger body is answered 413.
    std::size_t bodyLimit = 4 * 1024 * 1024;
    // A larger header section (request line included) is answered 431.
    // So is a larger trailer section, which is read and dropped.
    std::size_t headerLimit = 64 * 1024;

    // Limits for a peer that stalls, each far beyond what a working peer
    // needs; zero or less is no limit. A request head not complete this long
    // after the server began reading it is answered 408 and the connection
    // closes.
    std::chrono::milliseconds headTimeout = std::chrono::seconds(10);
    // While a body is read or an answer written, the longest wait for the
    // peer to send or take the next byte. A body that stalls is answered 408;
    // an answer that stalls ends the connection.
    std::chrono::milliseconds transferTimeout = std::chrono::seconds(30);
    // A kept connection with no new request for this long closes, unanswered.
    std::chrono::milliseconds idleTimeout = std::chrono::seconds(60);

    bool operator==(const Settings&) const = default;
};

// How many empty lines before a request line are passed over (some clients
// send one after a body); one more is a malformed request.
inline constexpr int kMaxEmptyLinesBeforeRequest = 4;

class Server {
  public:
    explicit Server(Handler handler, Settings settings = {});

    // Serves `listener` until it is closed, then returns no error. Closing ends
    // every connection's waiting read or write at once, whatever the peer does:
    // a request in the handler's hands still gets as much of its answer as the
    // peer's socket takes without waiting, then its connection closes. None of
    // the server's threads outlives the call. An error from Accept ends serving
    // the same way and is returned. Handlers may block: each connection has its
    // own thread. Several listeners may be served at once. A peer that stalls
    // holds its thread no longer than the settings' time limits allow.
    platform::Error Serve(Listener& listener) const;

  private:
    class ConnectionServer;

    Handler handler_;
    Settings settings_;
};

}  // namespace platform::http
