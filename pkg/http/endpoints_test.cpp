#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/http/api.h"
#include "platform/http/client.h"
#include "platform/http/request_context.h"
#include "platform/http/test_support.h"
#include "platform/router/router.h"

namespace runtime::http {
namespace {

// Echoes the request path, so a matching body shows that this handler was reached.
platform::Error Answer(platform::http::RequestContext& c) {
    c.SetResponseBody(c.Path());
    return {};
}

// Records that cannot be registered are all named, and the others still serve.
TEST(RegisterEndpoints, RegistersEveryRecordItCanAndNamesTheOthers) {
    const std::vector<Endpoint> endpoints = {
        {{"GET", "POST"}, "state/<key>", "v1.0", Answer},
        {{"GET"}, "state/<other>", "v1.0", Answer},
        {{"DELETE"}, "state/<key>", "v1.0", Answer},
        {{"GET"}, "x/*/y", "v1.0", Answer},
    };
    platform::router::Router router;
    platform::Error err = RegisterEndpoints(router, endpoints);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("cannot register GET /v1.0/state/<other>: "), std::string::npos)
        << err.Text();
    EXPECT_NE(err.Text().find("; cannot register GET /v1.0/x/*/y: \"*\" must end the route"),
              std::string::npos)
        << err.Text();

    platform::http::fixtures::ServingListener serving(router.Dispatcher());
    platform::http::Client client = serving.NewClient();
    for (const char* method : {"GET", "POST", "DELETE"}) {
        auto answer = client.Do({method, "http://localhost/v1.0/state/k", {}, ""});
        ASSERT_FALSE(answer.error) << answer.error.Text();
        EXPECT_EQ(answer.value.status, 200) << method;
        EXPECT_EQ(answer.value.body, "/v1.0/state/k") << method;
    }
}

// Nothing to register counts as success.
TEST(RegisterEndpoints, AnEmptyListRegistersNothing) {
    platform::router::Router router;
    EXPECT_FALSE(RegisterEndpoints(router, {}));
}

}  // namespace
}  // namespace runtime::http
