// Header packing: a request's headers packed into the invocation's metadata,
// on bare request contexts and as they arrive through the router.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/http/api.h"
#include "pkg/http/invoke_test_support.h"
#include "pkg/http/route_test_support.h"
#include "platform/http/client.h"
#include "platform/http/request_context.h"

namespace runtime::http {
namespace {

using invoketest::kDelim;
using invoketest::kEq;
using invoketest::RecordingMessaging;
using platform::http::RequestContext;
using routetest::Served;
using Metadata = std::map<std::string, std::string>;

TEST(HeaderPacking, BareContextsPackInVisitingOrder) {
    using Headers = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        std::string name;
        Headers set;
        std::optional<std::string> packed;
    };
    const std::vector<Case> cases = {
        {"two headers in the order set",
         {{"H1", "v1"}, {"H2", "v2"}},
         "H1&__header_equals__&v1&__header_delim__&H2&__header_equals__&v2"},
        {"no header at all", {}, std::nullopt},
        {"names in canonical form",
         {{"x-correlation-ID", "1;2;1"}},
         "X-Correlation-Id" + kEq + "1;2;1"},
        {"the leading headers come first, in their own order",
         {{"X-Other", "o"}, {"user-agent", "ua"}, {"Content-Type", "text/plain"}, {"Host", "h"}},
         "Host" + kEq + "h" + kDelim + "Content-Type" + kEq + "text/plain" + kDelim + "User-Agent" +
             kEq + "ua" + kDelim + "X-Other" + kEq + "o"},
        {"a header set again keeps its place",
         {{"A", "1"}, {"B", "2"}, {"a", "3"}},
         "A" + kEq + "3" + kDelim + "B" + kEq + "2"},
        {"values are packed unchanged, separators included",
         {{"A", ""}, {"B", "x" + kDelim + "y"}},
         "A" + kEq + kDelim + "B" + kEq + "x" + kDelim + "y"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RequestContext ctx;
        for (const auto& [name, value] : c.set) ctx.SetRequestHeader(name, value);
        Metadata metadata{{"headers", "earlier"}, {"other", "kept"}};
        api{}.setHeaders(ctx, metadata);
        EXPECT_EQ(metadata.at("other"), "kept");
        EXPECT_EQ(metadata.at("headers"), c.packed.value_or("earlier"));
    }

    RequestContext bare;
    Metadata empty;
    api{}.setHeaders(bare, empty);
    EXPECT_TRUE(empty.empty());
}

TEST(HeaderPacking, RepeatedHeadersKeepTheirArrivalOrder) {
    RecordingMessaging messaging;
    const api a{.directMessaging = &messaging};
    Served served(a.constructDirectMessagingEndpoints());
    served.Exchange("GET", "/v1.0/invoke/app/method/m", "X-B: 2\r\nX-A: 1\r\nX-B: 3\r\n");

    const auto requests = messaging.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Metadata.at("headers"), "Host" + kEq + "test" + kDelim + "X-B" + kEq +
                                                      "2" + kDelim + "X-A" + kEq + "1" + kDelim +
                                                      "X-B" + kEq + "3");
}

TEST(HeaderPacking, AClientRequestPacksTheClientsOwnHeadersInOrder) {
    RecordingMessaging messaging;
    const api a{.directMessaging = &messaging};
    Served served(a.constructDirectMessagingEndpoints());
    platform::http::Client client = served.NewClient();
    auto answer = client.Do({.method = "POST",
                             .url = "http://localhost/v1.0/invoke/fakeTolmID/method/fakeMethod",
                             .headers = {{"Content-Type", "application/json"}},
                             .body = "fakeData"});
    ASSERT_FALSE(answer.error) << answer.error.Text();
    EXPECT_EQ(answer.value.status, 200);

    const auto requests = messaging.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Metadata.at("headers"),
              "Host" + kEq + "localhost" + kDelim + "Content-Length" + kEq + "8" + kDelim +
                  "Content-Type" + kEq + "application/json" + kDelim + "User-Agent" + kEq +
                  std::string(platform::http::kDefaultUserAgent) + kDelim + "Accept-Encoding" +
                  kEq + "gzip");
}

}  // namespace
}  // namespace runtime::http
