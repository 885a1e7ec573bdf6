#include "pkg/http/api_test_harness.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "pkg/diagnostics/middleware.h"
#include "platform/json/json.h"

namespace runtime::http {

namespace {

constexpr std::string_view kLoopbackURL = "http://localhost/";

}  // namespace

std::unique_ptr<fakeHTTPServer> newFakeHTTPServer() { return std::make_unique<fakeHTTPServer>(); }

// A test may leave its server running; the process must still end cleanly.
fakeHTTPServer::~fakeHTTPServer() { Shutdown(); }

void fakeHTTPServer::StartServer(const std::vector<Endpoint>& endpoints) {
    start(endpoints, std::nullopt);
}

void fakeHTTPServer::StartServerWithTracing(runtime::config::TracingSpec spec,
                                            const std::vector<Endpoint>& endpoints) {
    start(endpoints, std::move(spec));
}

platform::router::Router fakeHTTPServer::getRouter(const std::vector<Endpoint>& endpoints) const {
    platform::router::Router router;
    // A route list that cannot be served is a fault of the test that gave it.
    if (platform::Error err = RegisterEndpoints(router, endpoints)) ADD_FAILURE() << err.Text();
    return router;
}

void fakeHTTPServer::start(const std::vector<Endpoint>& endpoints,
                           const std::optional<runtime::config::TracingSpec>& tracing) {
    platform::router::Router router = getRouter(endpoints);
    ln = std::make_unique<platform::http::InMemoryListener>();

    platform::http::Handler handler = router.Dispatcher();
    if (tracing)
        handler = runtime::diagnostics::TracingHTTPMiddleware(*tracing, std::move(handler));
    serving_ = std::thread([this, handler = std::move(handler)]() mutable {
        serveUntilClosed(*ln, std::move(handler));
    });

    // `ln` is read at each dial; it is set above, before any request can dial.
    client = platform::http::Client([this] { return ln->Dial(); });
}

void fakeHTTPServer::Shutdown() {
    if (ln) (void)ln->Close();
    // Serving ends once the listener is closed; waiting for it here means no
    // request is served after Shutdown, not even on a kept connection.
    if (serving_.joinable()) serving_.join();
}

std::string errorCode(const fakeHTTPResponse& resp) {
    if (!resp.ErrorBody) return {};
    auto it = resp.ErrorBody->find("errorCode");
    return it == resp.ErrorBody->end() ? std::string() : it->second;
}

std::string requestURL(std::string_view path, const QueryParams& params) {
    std::string url;
    url.reserve(kLoopbackURL.size() + path.size() + 64);
    url.append(kLoopbackURL).append(path);
    if (params && !params->empty()) {
        char separator = '?';
        for (const auto& [key, value] : *params) {
            url.push_back(separator);
            url.append(key).append("=").append(value);
            separator = '&';
        }
    }
    return url;
}

fakeHTTPResponse fakeHTTPServer::DoRequest(std::string_view method, std::string_view path,
                                           std::string_view body, const QueryParams& params,
                                           const std::vector<std::string>& headers) {
    platform::http::Request request{
        .method = std::string(method),
        .url = requestURL(path, params),
        .headers = {{"Content-Type", "application/json"}},
        .body = std::string(body),
    };
    if (headers.size() == 1) request.headers.push_back({"If-Match", headers.front()});

    platform::Result<platform::http::Response> sent = client.Do(request);
    if (sent.error) throw std::runtime_error("failed to request: " + sent.error.Text());
    platform::http::Response& answer = sent.value;

    fakeHTTPResponse response{
        .StatusCode = answer.status,
        .ContentType = std::string(answer.HeaderValue("Content-Type")),
        .RawHeader = std::move(answer.headers),
        .RawBody = std::move(answer.body),
    };
    // Exactly this type: one with parameters (a charset) is not decoded.
    if (response.ContentType != "application/json") return response;

    const platform::json::Codec& codec = platform::json::Strict();
    if (response.StatusCode >= 200 && response.StatusCode <= 299) {
        boost::json::value decoded;
        if (!codec.Unmarshal(response.RawBody, decoded)) {
            platform::json::NumbersAsDoubles(decoded);
            response.JSONBody = std::move(decoded);
        }
    } else {
        std::map<std::string, std::string> decoded;
        if (!codec.Unmarshal(response.RawBody, decoded)) response.ErrorBody = std::move(decoded);
    }
    return response;
}

void serveUntilClosed(platform::http::Listener& ln, platform::http::Handler handler) {
    const platform::http::Server server(std::move(handler));
    if (platform::Error err = server.Serve(ln)) {
        std::fflush(stdout);
        std::fprintf(stderr, "failed to serve: %s\n", err.Text().c_str());
        std::fflush(stderr);
        // Other threads are still running: end at once, without running exit handlers.
        std::_Exit(1);
    }
}

}  // namespace runtime::http
