// TestV1DirectMessagingEndpoints: the service invocation route served over
// the in-memory harness with the direct messaging mock behind it; each POST
// must reach direct messaging as exactly the expected invocation, packed
// headers and query string included. WithTracer: the same behind the tracing
// middleware, whose correlation header the mock strips before matching, each
// request's span status read back from the exporter's buffer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "components/exporters/exporters.h"
#include "pkg/config/configuration.h"
#include "pkg/http/api.h"
#include "pkg/http/api_test.h"
#include "pkg/http/api_test_harness.h"
#include "pkg/messaging/direct_messaging.h"
#include "pkg/testing/directmessaging_mock.h"
#include "platform/http/client.h"
#include "platform/json/json.h"
#include "platform/testing/table_test.h"

namespace runtime::http {

namespace {

using runtime::exporters::TraceStatusBuffer;
using runtime::messaging::DirectMessageRequest;
using runtime::messaging::DirectMessageResponse;
using runtime::mocks::MockDirectMessaging;
using ::testing::Return;

// Where the traced test's agent exporter sends spans; nothing needs to answer there.
const std::string kAgentEndpoint = "localhost:55679";

// The host of every harness URL, as the client sends it in "Host".
constexpr std::string_view kHarnessHost = "localhost";

// The headers that the harness client sends with a POST of an 8-byte body,
// packed in the order in which the API visits them.
std::string packedClientHeaders() {
    constexpr std::string_view kEquals = "&__header_equals__&";
    constexpr std::string_view kDelim = "&__header_delim__&";
    const std::vector<std::pair<std::string_view, std::string_view>> headers = {
        {"Host", kHarnessHost},
        {"Content-Length", "8"},
        {"Content-Type", "application/json"},
        {"User-Agent", platform::http::kDefaultUserAgent},
        {"Accept-Encoding", "gzip"},
    };
    std::string packed;
    for (const auto& [name, value] : headers) {
        if (!packed.empty()) packed.append(kDelim);
        packed.append(name).append(kEquals).append(value);
    }
    return packed;
}

// Shared by both sub-tests of a test. The mock and the API object are
// declared before the harness so that serving has ended before they go.
struct DirectMessagingTest {
    const std::string fakeHeader = packedClientHeaders();
    const DirectMessageResponse fakeDirectMessageResponse{
        .Data = "fakeDirectMessageResponse",
        .Metadata = {{"http.status_code", "200"}, {"headers", fakeHeader}},
    };
    // Traced test only: where the latest span's status code is written.
    std::shared_ptr<TraceStatusBuffer> buffer{};
    ::testing::StrictMock<MockDirectMessaging> mockDirectMessaging;
    api testAPI{.directMessaging = &mockDirectMessaging};
    std::unique_ptr<fakeHTTPServer> fakeServer = newFakeHTTPServer();

    ~DirectMessagingTest() { fakeServer->Shutdown(); }

    // POSTs "fakeData" to `apiPath`, expecting exactly one invocation equal
    // to the one the route must make, with `queryString` as its query.
    fakeHTTPResponse invokeOnce(const std::string& apiPath, const std::string& queryString) {
        if (buffer) buffer->Clear();
        const std::string fakeData = "fakeData";
        const DirectMessageRequest fakeReq{
            .Target = "fakeTolmID",
            .Method = "fakeMethod",
            .Metadata = {{"http.verb", "POST"},
                         {"http.query_string", queryString},
                         {"headers", fakeHeader}},
            .Data = fakeData,
        };
        EXPECT_CALL(mockDirectMessaging, Invoked(fakeReq))
            .Times(1)
            .WillOnce(Return(MockDirectMessaging::InvokeResult{fakeDirectMessageResponse, {}}));
        auto resp = fakeServer->DoRequest("POST", apiPath, fakeData);
        ::testing::Mock::VerifyAndClearExpectations(&mockDirectMessaging);
        return resp;
    }

    void expectTraceStatus(std::string_view status) const {
        EXPECT_EQ(status, buffer->Read()) << "failed to generate proper traces with invoke";
    }
};

struct TestV1DirectMessagingEndpoints : DirectMessagingTest {
    TestV1DirectMessagingEndpoints() {
        testAPI.json = &platform::json::Fast();
        fakeServer->StartServer(testAPI.constructDirectMessagingEndpoints());
    }
};

// The route needs no JSON codec, so this API object has none.
struct TestV1DirectMessagingEndpointsWithTracer : DirectMessagingTest {
    TestV1DirectMessagingEndpointsWithTracer() {
        buffer = std::make_shared<TraceStatusBuffer>();
        // The buffer is handed over too: without it nothing would write the
        // status that the sub-tests check.
        createExporters({.Properties = {{"Enabled", "true"}, {"AgentEndpoint", kAgentEndpoint}},
                         .Buffer = buffer});
        const runtime::config::TracingSpec spec{.Enabled = false,
                                                .ExporterType = "native",
                                                .ExporterAddress = "",
                                                .ExpandParams = false,
                                                .IncludeBody = false};
        fakeServer->StartServerWithTracing(spec, testAPI.constructDirectMessagingEndpoints());
    }
};

constexpr std::string_view kWithoutQuery = "v1.0/invoke/fakeTolmID/method/fakeMethod";
constexpr std::string_view kWithQuery =
    "v1.0/invoke/fakeTolmID/method/fakeMethod?param1=val1&param2=val2";

}  // namespace

void registerTestV1DirectMessagingEndpoints() {
    using T = TestV1DirectMessagingEndpoints;
    platform::tabletest::RegisterTableTest<T>(
        "TestV1DirectMessagingEndpoints",
        {
            {"Invoke direct messaging without querystring - 200 OK",
             [](T& t) {
                 auto resp = t.invokeOnce(std::string(kWithoutQuery), "");
                 EXPECT_EQ(200, resp.StatusCode);
             }},
            {"Invoke direct messaging with querystring - 200 OK",
             [](T& t) {
                 auto resp = t.invokeOnce(std::string(kWithQuery), "param1=val1&param2=val2");
                 EXPECT_EQ(200, resp.StatusCode);
             }},
        });
}

void registerTestV1DirectMessagingEndpointsWithTracer() {
    using T = TestV1DirectMessagingEndpointsWithTracer;
    platform::tabletest::RegisterTableTest<T>(
        "TestV1DirectMessagingEndpointsWithTracer",
        {
            {"Invoke direct messaging without querystring - 200 OK",
             [](T& t) {
                 auto resp = t.invokeOnce(std::string(kWithoutQuery), "");
                 t.expectTraceStatus("0");
                 EXPECT_EQ(200, resp.StatusCode);
             }},
            {"Invoke direct messaging with querystring - 200 OK",
             [](T& t) {
                 auto resp = t.invokeOnce(std::string(kWithQuery), "param1=val1&param2=val2");
                 EXPECT_EQ(200, resp.StatusCode);
                 t.expectTraceStatus("0");
             }},
        });
}

}  // namespace runtime::http
