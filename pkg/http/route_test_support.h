// For the route tests of this package: a list of route records served as
// their owner would serve them, over an in-memory listener, and the bytes of
// the answers to expect.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/http/api.h"
#include "pkg/http/errors.h"
#include "platform/http/client.h"
#include "platform/http/test_support.h"
#include "platform/json/json.h"
#include "platform/router/router.h"

namespace runtime::http::routetest {

// Serves `endpoints` at "/" + Version + "/" + Route until destroyed.
class Served {
  public:
    explicit Served(const std::vector<Endpoint>& endpoints) {
        if (platform::Error err = RegisterEndpoints(router_, endpoints))
            ADD_FAILURE() << err.Text();
        serving_ =
            std::make_unique<platform::http::fixtures::ServingListener>(router_.Dispatcher());
    }

    // Sends one request with "Host: test", `headers` (whole lines) and, for a
    // body or a POST, its Content-Length, on a connection of its own; gives
    // every byte of the answer.
    std::string Exchange(std::string_view method, std::string_view target,
                         std::string_view headers = "", std::string_view body = "") {
        std::string request;
        request.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: test\r\n");
        request.append(headers);
        if (!body.empty() || method == "POST") {
            request.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
        }
        request.append("\r\n").append(body);
        return platform::http::fixtures::Exchange(serving_->Listener(), request);
    }

    // Sends `request` through a client of this server; an error when no answer
    // came within a few seconds, after which the server is closed.
    platform::Result<platform::http::Response> DoWithin(const platform::http::Request& request) {
        return serving_->DoWithin(request, std::chrono::seconds(10));
    }

    // A client that dials this server.
    platform::http::Client NewClient() { return serving_->NewClient(); }

  private:
    platform::router::Router router_;
    std::unique_ptr<platform::http::fixtures::ServingListener> serving_;
};

// For a result that asks for the 1xx `status` and packs the header "X-One":
// a client's POST of `path` is answered in time, 500 with `code` and
// "invalid status code <status>", and none of the result's headers.
inline void expectInformationalStatusRefused(Served& served, std::string_view path,
                                             std::string_view code, const std::string& status) {
    auto answer = served.DoWithin({.method = "POST",
                                   .url = "http://localhost" + std::string(path),
                                   .headers = {},
                                   .body = "d"});
    ASSERT_FALSE(answer.error) << answer.error.Text();
    EXPECT_EQ(answer.value.status, 500);
    EXPECT_EQ(answer.value.body,
              platform::json::Strict()
                  .Marshal(NewErrorResponse(code, "invalid status code " + status))
                  .value);
    EXPECT_EQ(answer.value.HeaderValue("X-One"), "");
}

// The bytes of a JSON answer: status line, content type, `headers` (whole
// lines), length and body.
inline std::string jsonAnswer(std::string_view statusLine, std::string_view body,
                              std::string_view headers = "") {
    return std::string("HTTP/1.1 ")
        .append(statusLine)
        .append("\r\nContent-Type: application/json\r\n")
        .append(headers)
        .append("Content-Length: ")
        .append(std::to_string(body.size()))
        .append("\r\n\r\n")
        .append(body);
}

// The bytes of an error answer with the JSON error body.
inline std::string errorAnswer(std::string_view statusLine, std::string_view code,
                               std::string message) {
    return jsonAnswer(
        statusLine,
        platform::json::Strict().Marshal(NewErrorResponse(code, std::move(message))).value);
}

// The bytes of an answer without a body or a content type.
inline std::string emptyAnswer(std::string_view statusLine) {
    return std::string("HTTP/1.1 ").append(statusLine).append("\r\nContent-Length: 0\r\n\r\n");
}

}  // namespace runtime::http::routetest
