// The HTTP/1.1 server: serves every connection of a listener on a thread of
// its own with keep-alive, hands each request to the handler as a
// RequestContext and writes the answer the handler built.
#pragma once

#include <atomic>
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
    std::size_t headerLimit = 64 * 1024;

    bool operator==(const Settings&) const = default;
};

class Server {
  public:
    explicit Server(Handler handler, Settings settings = {});

    // Serves `listener` until it is closed, then returns no error. Closing ends
    // every connection's waiting read or write at once, whatever the peer does:
    // a request in the handler's hands still gets as much of its answer as the
    // peer's socket takes without waiting, then its connection closes. None of
    // the server's threads outlives the call. An error from Accept ends serving
    // the same way and is returned. Handlers may block: each connection has its
    // own thread. Several listeners may be served at once.
    platform::Error Serve(Listener& listener) const;

  private:
    class ConnectionServer;

    Handler handler_;
    Settings settings_;
};

}  // namespace platform::http
