// TestSetHeaders: request headers packed into invocation metadata on a bare
// request context. TestV1OutputBindingsEndpoints: the output-binding route
// served over the in-memory harness, with a binding function that accepts
// every call and one that always fails; WithTracer: the same behind the
// tracing middleware, each request's span status read back from the buffer
// that the exporter set-up was given.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "components/bindings/bindings.h"
#include "components/exporters/exporters.h"
#include "pkg/config/configuration.h"
#include "pkg/http/api.h"
#include "pkg/http/api_test.h"
#include "pkg/http/api_test_harness.h"
#include "platform/http/request_context.h"
#include "platform/json/json.h"
#include "platform/testing/table_test.h"

namespace runtime::http {

namespace {

using runtime::bindings::WriteRequest;
using runtime::exporters::TraceStatusBuffer;

constexpr std::string_view kVersion = "v1.0";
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

std::string bindingPath(std::string_view binding) {
    return std::string(kVersion).append("/bindings/").append(binding);
}

// Shared by both sub-tests of a test. The API object is declared before the
// harness so that serving has ended before it goes.
struct OutputBindingsTest {
    // Traced test only: where the latest span's status code is written.
    std::shared_ptr<TraceStatusBuffer> buffer{};
    api testAPI{.json = &platform::json::Fast(), .sendToOutputBindingFn = fakeOutputBindingFn};
    std::unique_ptr<fakeHTTPServer> fakeServer = newFakeHTTPServer();

    ~OutputBindingsTest() { fakeServer->Shutdown(); }

    // A POST and a PUT of the binding request to `binding`, each answer
    // checked by `check(answer, method)`; the traced test then also expects
    // `traceStatus` in its buffer.
    template <class Check>
    void invokeOutputBindings(std::string_view binding, std::string_view traceStatus, Check check) {
        const std::string apiPath = bindingPath(binding);
        for (const std::string& method : kMethods) {
            const std::string body = bindingRequestBody();
            if (buffer) buffer->Clear();
            auto resp = fakeServer->DoRequest(method, apiPath, body);
            check(resp, method);
            if (buffer) {
                EXPECT_EQ(traceStatus, buffer->Read())
                    << "failed to generate proper traces with " << method;
            }
        }
    }
};

struct TestV1OutputBindingsEndpoints : OutputBindingsTest {
    TestV1OutputBindingsEndpoints() {
        fakeServer->StartServer(testAPI.constructBindingsEndpoints());
    }
};

struct TestV1OutputBindingsEndpointsWithTracer : OutputBindingsTest {
    TestV1OutputBindingsEndpointsWithTracer() {
        buffer = std::make_shared<TraceStatusBuffer>();
        createExporters({.Properties = {{"Enabled", "true"}}, .Buffer = buffer});
        const runtime::config::TracingSpec spec{.Enabled = false,
                                                .ExporterType = "string",
                                                .ExporterAddress = "",
                                                .ExpandParams = false,
                                                .IncludeBody = false};
        fakeServer->StartServerWithTracing(spec, testAPI.constructBindingsEndpoints());
    }
};

// The same two sub-tests, plain or traced.
template <class T>
void registerOutputBindingsTest(const std::string& testName) {
    platform::tabletest::RegisterTableTest<T>(
        testName, {
                      {"Invoke output bindings - 200 OK",
                       [](T& t) {
                           t.invokeOutputBindings(
                               "testbinding", "0",
                               [](const fakeHTTPResponse& resp, const std::string& method) {
                                   EXPECT_EQ(200, resp.StatusCode)
                                       << "failed to invoke output binding with " << method;
                               });
                       }},
                      {"Invoke output bindings - 500 InternalError",
                       [](T& t) {
                           // No request is under way: the next one's handler sees the new
                           // function, which stays for the rest of the test.
                           t.testAPI.sendToOutputBindingFn = failingOutputBindingFn;
                           t.invokeOutputBindings(
                               "notfound", "13",
                               [](const fakeHTTPResponse& resp, const std::string&) {
                                   EXPECT_EQ(500, resp.StatusCode);
                                   EXPECT_EQ("ERR_INVOKE_OUTPUT_BINDING", errorCode(resp));
                               });
                       }},
                  });
}

}  // namespace

void registerTestSetHeaders() {
    platform::tabletest::RegisterSingleTest("TestSetHeaders", [] {
        platform::http::RequestContext c;
        c.SetRequestHeader("H1", "v1");
        c.SetRequestHeader("H2", "v2");
        std::map<std::string, std::string> m;
        const api a{};
        a.setHeaders(c, m);
        EXPECT_EQ("H1&__header_equals__&v1&__header_delim__&H2&__header_equals__&v2", m["headers"]);
    });
}

void registerTestV1OutputBindingsEndpoints() {
    registerOutputBindingsTest<TestV1OutputBindingsEndpoints>("TestV1OutputBindingsEndpoints");
}

void registerTestV1OutputBindingsEndpointsWithTracer() {
    registerOutputBindingsTest<TestV1OutputBindingsEndpointsWithTracer>(
        "TestV1OutputBindingsEndpointsWithTracer");
}

}  // namespace runtime::http
