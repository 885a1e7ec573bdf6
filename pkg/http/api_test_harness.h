// The in-memory HTTP harness of the API tests: serves one group of routes
// from a server that listens in memory, optionally behind the tracing
// middleware, and sends real HTTP requests to it through a client whose
// connections are dialled on that listener. No traffic leaves the process.
//
// Calling order: newFakeHTTPServer, one of the two starts, any number of
// DoRequest calls, then (optionally) Shutdown. Whatever the test did, the
// harness's destructor closes the listener and waits for serving to end.
#pragma once

#include <boost/json/value.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/config/configuration.h"
#include "pkg/http/api.h"
#include "platform/http/client.h"
#include "platform/http/listener.h"
#include "platform/http/server.h"
#include "platform/router/router.h"

namespace runtime::http {

// One answer as a test sees it.
struct fakeHTTPResponse {
    int StatusCode = 0;
    // The first "Content-Type" value; empty when there is none.
    std::string ContentType{};
    // Every header line as received, looked up without regard to case.
    platform::http::ResponseHeaders RawHeader{};
    std::string RawBody{};
    // The body of an "application/json" answer with a 2xx status, numbers as
    // doubles; absent otherwise and when the body does not decode.
    std::optional<boost::json::value> JSONBody{};
    // The body of an "application/json" answer with any other status; absent
    // otherwise and when it does not decode.
    std::optional<std::map<std::string, std::string>> ErrorBody{};

    bool operator==(const fakeHTTPResponse&) const = default;
};

// The "errorCode" entry of an error answer; empty when there is none.
std::string errorCode(const fakeHTTPResponse& resp);

// The query map of a request; absent adds nothing to the URL.
using QueryParams = std::optional<std::map<std::string, std::string>>;

class fakeHTTPServer {
  public:
    fakeHTTPServer() = default;
    fakeHTTPServer(const fakeHTTPServer&) = delete;
    fakeHTTPServer& operator=(const fakeHTTPServer&) = delete;
    ~fakeHTTPServer();

    // Serves `endpoints` and returns at once; a request sent before the serving
    // thread accepts simply waits for it. Call once.
    void StartServer(const std::vector<Endpoint>& endpoints);
    // The same with every request passing the tracing middleware first.
    void StartServerWithTracing(runtime::config::TracingSpec spec,
                                const std::vector<Endpoint>& endpoints);

    // A router with each record registered, in list order, for its methods
    // joined by "," at "/<Version>/<Route>".
    platform::router::Router getRouter(const std::vector<Endpoint>& endpoints) const;

    // Closes the listener and waits for serving to end, which it does without
    // an error. Requests after it fail.
    void Shutdown();

    // Sends `method` to "http://localhost/<path>" (plus `params`, unescaped),
    // always with "Content-Type: application/json" and, when `headers` holds
    // exactly one text, "If-Match" set to it. A transport failure throws
    // std::runtime_error("failed to request: <text>"), which ends the running
    // test as failed while the other tests go on.
    fakeHTTPResponse DoRequest(std::string_view method, std::string_view path,
                               std::string_view body, const QueryParams& params = std::nullopt,
                               const std::vector<std::string>& headers = {});

    // Set by the start: the server accepts from it and the client dials it.
    std::unique_ptr<platform::http::InMemoryListener> ln;
    platform::http::Client client;

  private:
    void start(const std::vector<Endpoint>& endpoints,
               const std::optional<runtime::config::TracingSpec>& tracing);

    std::thread serving_;
};

// A harness with no listener and a client without a dial function.
std::unique_ptr<fakeHTTPServer> newFakeHTTPServer();

// The URL that DoRequest sends for `path` and `params`: "http://localhost/"
// and `path` unchanged, then "?" and "key=value" pairs joined by "&" in the
// map's order, nothing escaped. An empty map adds no "?".
std::string requestURL(std::string_view path, const QueryParams& params);

// Serves `ln` with `handler` until the listener is closed. A serving error is
// fatal: it prints "failed to serve: <text>" and ends the process with status 1.
void serveUntilClosed(platform::http::Listener& ln, platform::http::Handler handler);

}  // namespace runtime::http
