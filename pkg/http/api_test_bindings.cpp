// TestSetHeaders: request headers packed into invocation metadata on a bare
// request context. TestV1OutputBindingsEndpoints: the output-binding route
// served over the in-memory harness, with a binding function that accepts
// every call and one that always fails.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "components/bindings/bindings.h"
#include "pkg/http/api.h"
#include "pkg/http/api_test.h"
#include "pkg/http/api_test_harness.h"
#include "platform/http/request_context.h"
#include "platform/json/json.h"
#include "platform/testing/table_test.h"

namespace runtime::http {

namespace {

using runtime::bindings::WriteRequest;

constexpr std::string_view kVersion = "v1.0";
const std::vector<std::string> kNoHeaders{};
const std::vector<std::string> kMethods = {"POST", "PUT"};

platform::Error fakeOutputBindingFn(const std::string&, const WriteRequest&) { return {}; }

platform::Error failingOutputBindingFn(const std::string&, const WriteRequest&) {
    return platform::Error::New("missing binding name");
}

// {"metadata":null,"data":"fake output"}, encoded anew by each sub-test; the
// encoding error is not examined.
std::string bindingRequestBody() {
    const OutputBindingRequest req{.Data = "fake output"};
    return platform::json::Strict().Marshal(req).value;
}

// The "errorCode" of an error answer; empty when the answer had no error body.
std::string errorCode(const fakeHTTPResponse& resp) {
    if (!resp.ErrorBody) return {};
    auto it = resp.ErrorBody->find("errorCode");
    return it == resp.ErrorBody->end() ? std::string() : it->second;
}

std::string bindingPath(std::string_view binding) {
    return std::string(kVersion).append("/bindings/").append(binding);
}

}  // namespace

void registerTestSetHeaders() {
    platform::testing::RegisterSingleTest("TestSetHeaders", [] {
        platform::http::RequestContext c;
        c.SetRequestHeader("H1", "v1");
        c.SetRequestHeader("H2", "v2");
        std::map<std::string, std::string> m;
        const api a{};
        a.setHeaders(c, m);
        EXPECT_EQ("H1&__header_equals__&v1&__header_delim__&H2&__header_equals__&v2", m["headers"]);
    });
}

// Shared by both sub-tests. The API object is declared before the harness so
// that serving has ended before it goes.
struct TestV1OutputBindingsEndpoints {
    api testAPI{.json = &platform::json::Fast(), .sendToOutputBindingFn = fakeOutputBindingFn};
    std::unique_ptr<fakeHTTPServer> fakeServer = newFakeHTTPServer();

    TestV1OutputBindingsEndpoints() {
        fakeServer->StartServer(testAPI.constructBindingsEndpoints());
    }
    ~TestV1OutputBindingsEndpoints() { fakeServer->Shutdown(); }
};

void registerTestV1OutputBindingsEndpoints() {
    using T = TestV1OutputBindingsEndpoints;
    platform::testing::RegisterTableTest<T>(
        "TestV1OutputBindingsEndpoints",
        {
            {"Invoke output bindings - 200 OK",
             [](T& t) {
                 const std::string apiPath = bindingPath("testbinding");
                 for (const std::string& method : kMethods) {
                     const std::string body = bindingRequestBody();
                     auto resp =
                         t.fakeServer->DoRequest(method, apiPath, body, std::nullopt, kNoHeaders);
                     EXPECT_EQ(200, resp.StatusCode)
                         << "failed to invoke output binding with " << method;
                 }
             }},
            {"Invoke output bindings - 500 InternalError",
             [](T& t) {
                 // No request is under way: the next one's handler sees the new function.
                 t.testAPI.sendToOutputBindingFn = failingOutputBindingFn;
                 const std::string apiPath = bindingPath("notfound");
                 for (const std::string& method : kMethods) {
                     const std::string body = bindingRequestBody();
                     auto resp =
                         t.fakeServer->DoRequest(method, apiPath, body, std::nullopt, kNoHeaders);
                     EXPECT_EQ(500, resp.StatusCode);
                     EXPECT_EQ("ERR_INVOKE_OUTPUT_BINDING", errorCode(resp));
                 }
             }},
        });
}

}  // namespace runtime::http
