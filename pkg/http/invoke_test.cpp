// Service invocation: the route, the request that reaches direct messaging,
// and how the invocation's result becomes the answer, through the router over
// an in-memory listener.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "pkg/http/api.h"
#include "pkg/http/errors.h"
#include "pkg/http/invoke_test_support.h"
#include "pkg/http/route_test_support.h"
#include "pkg/messaging/direct_messaging.h"
#include "platform/http/client.h"
#include "platform/json/json.h"

namespace runtime::messaging {
// GoogleTest finds this by argument-dependent lookup, so it must sit in the request's own
// namespace. A failed comparison then prints the request as JSON.
void PrintTo(const DirectMessageRequest& r, std::ostream* os) {
    *os << platform::json::Fast().Marshal(r).value;
}
}  // namespace runtime::messaging

namespace runtime::http {
namespace {

using invoketest::exchangeHeaders;
using invoketest::InvokeResult;
using invoketest::kDelim;
using invoketest::kEq;
using invoketest::RecordingMessaging;
using routetest::emptyAnswer;
using routetest::errorAnswer;
using routetest::jsonAnswer;
using routetest::Served;
using runtime::messaging::DirectMessageRequest;
using runtime::messaging::DirectMessageResponse;
using Metadata = std::map<std::string, std::string>;

TEST(InvocationEndpoints, RouteRecords) {
    const api a;
    const std::vector<Endpoint> invoke = a.constructDirectMessagingEndpoints();
    ASSERT_EQ(invoke.size(), 1u);
    EXPECT_EQ(invoke[0].Methods, (std::vector<std::string>{"GET", "POST", "DELETE", "PUT"}));
    EXPECT_EQ(invoke[0].Route, "invoke/<id>/method/*");
    EXPECT_EQ(invoke[0].Version, "v1.0");
}

// The whole recorded request is compared, so an extra or missing metadata entry fails a case just
// as a wrong target does.
TEST(InvocationEndpoints, TargetMethodVerbAndBodyComeFromTheRequest) {
    struct Case {
        std::string verb;
        std::string target;
        std::string body;
        std::string appId;
        std::string method;
    };
    // The method is taken from the decoded and cleaned path: "a%20b" arrives as "a b", and
    // "a/./b/../c" arrives as "a/c".
    const std::vector<Case> cases = {
        {"POST", "/v1.0/invoke/fakeTolmID/method/fakeMethod", "fakeData", "fakeTolmID",
         "fakeMethod"},
        {"GET", "/v1.0/invoke/app1/method/a/b", "", "app1", "a/b"},
        {"PUT", "/v1.0/invoke/app1/method/a%20b", "x", "app1", "a b"},
        // The method is what the route matched after its "method/", whatever the id.
        {"DELETE", "/v1.0/invoke/xmethod/method/foo", "", "xmethod", "foo"},
        {"GET", "/v1.0/invoke/method/method/foo", "", "method", "foo"},
        {"POST", "/v1.0/invoke/app1/method/a/./b/../c", "", "app1", "a/c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.verb + " " + c.target);
        RecordingMessaging messaging({DirectMessageResponse{.Data = "ok"}, {}});
        // The route records capture this object by reference, so it must be declared before the
        // server and outlive it.
        const api a{.directMessaging = &messaging};
        Served served(a.constructDirectMessagingEndpoints());
        EXPECT_EQ(served.Exchange(c.verb, c.target, "", c.body), jsonAnswer("200 OK", "ok"));

        // An empty GET or DELETE packs only Host. A POST carries a Content-Length even without a
        // body, so its expected text ends in "0".
        const std::string headers = c.body.empty() && c.verb != "POST"
                                        ? "Host" + kEq + "test"
                                        : exchangeHeaders(c.body.size());
        const DirectMessageRequest expected{
            .Target = c.appId,
            .Method = c.method,
            .Metadata = {{"http.verb", c.verb}, {"http.query_string", ""}, {"headers", headers}},
            .Data = c.body,
        };
        // The one-element list also shows that a single request leads to exactly one invocation.
        EXPECT_EQ(messaging.requests(), std::vector<DirectMessageRequest>{expected});
    }
}

// The query is not passed through as sent: it is parsed into arguments, then escaped again, so
// equal meanings end in one spelling.
TEST(InvocationEndpoints, QueryStringIsRebuiltFromTheParsedArguments) {
    struct Case {
        std::string name;
        std::string query;
        std::string rebuilt;
    };
    // In the escaping case "%2f" decodes to a slash and returns as "%2F", a plain "~" becomes
    // "%7E", and "%41" returns as "A". Empty arguments and the lone "=" vanish while parsing,
    // because the rebuilding loop writes every argument it is given.
    const std::vector<Case> cases = {
        {"no query", "", ""},
        {"plain arguments", "?param1=val1&param2=val2", "param1=val1&param2=val2"},
        {"a plus is a space", "?a=b+c", "a=b%20c"},
        {"no equals sign stays without one", "?flag&a=1", "flag&a=1"},
        {"an equals sign with no value stays", "?a=&b", "a=&b"},
        {"empty arguments between ampersands go", "?a=1&&b=2&", "a=1&b=2"},
        {"a lone equals sign goes too", "?=&a=1", "a=1"},
        {"an empty name with a value stays", "?=v", "=v"},
        {"bytes outside the kept set are escaped in upper case", "?k%2fx=%c3%a9~!%26%3D&s*-._=%41",
         "k%2Fx=%C3%A9%7E%21%26%3D&s*-._=A"},
        {"arguments keep their order and repeats", "?b=2&a=1&b=3", "b=2&a=1&b=3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingMessaging messaging;
        const api a{.directMessaging = &messaging};
        Served served(a.constructDirectMessagingEndpoints());
        served.Exchange("GET", "/v1.0/invoke/app/method/m" + c.query);
        const auto requests = messaging.requests();
        // An assertion, since the next line reads the first element and must not run on an empty
        // list.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].Metadata.at("http.query_string"), c.rebuilt);
    }
}

// Only parsing is tested here. Numbers such as -7, 0 and 1000 come back as they are, because the
// range check belongs to the step that writes the answer.
TEST(InvocationResults, StatusCodeFromMetadata) {
    struct Case {
        // No value leaves the key out, while an empty string is stored. Both give 200, one through
        // the failed lookup and the other through the failed parse.
        std::optional<std::string> value;
        std::int64_t status;
    };
    // The value 9223372036854775807 is the largest that fits in 64 bits; one more overflows and
    // falls back to 200. "+201" parses because the plus is dropped first, but "+-1" does not,
    // since a digit must follow the one sign allowed.
    const std::vector<Case> cases = {
        {std::nullopt, 200},
        {"", 200},
        {"404", 404},
        {"+201", 201},
        {"-7", -7},
        {"0", 0},
        {"1000", 1000},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", 200},
        {"abc", 200},
        {"12a", 200},
        {" 12", 200},
        {"+", 200},
        {"-", 200},
        {"+-1", 200},
        {"-+1", 200},
        {"1.5", 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.value_or("(absent)"));
        // The unrelated entry makes the absent case a missed lookup in a map that is not empty.
        Metadata metadata{{"headers", "x"}};
        if (c.value) metadata["http.status_code"] = *c.value;
        EXPECT_EQ(GetStatusCodeFromMetadata(metadata), c.status);
    }
}

TEST(InvocationResults, AnswersRelayStatusHeadersAndData) {
    const std::string someHeader = "X-One" + kEq + "1";
    // Keeps the data fixed and the error empty, so the cases built with it differ only in
    // metadata.
    auto result = [](Metadata metadata) -> InvokeResult {
        return {DirectMessageResponse{.Data = "fakeData", .Metadata = std::move(metadata)}, {}};
    };
    struct Case {
        std::string name;
        InvokeResult result;
        std::string answer;
    };
    // The skipping case splits into an empty item, "nosep", the X-One item and an empty tail; only
    // the third holds an equals separator, so one header is set. The refused statuses also pack
    // X-One, except the negative one, and the answer must lack it because the range check runs
    // before any header is set. The packed Content-Type loses because the JSON answer sets its own
    // afterwards.
    const std::vector<Case> cases = {
        {"no status: 200", result({}), jsonAnswer("200 OK", "fakeData")},
        {"a status that is no number: 200", result({{"http.status_code", "abc"}}),
         jsonAnswer("200 OK", "fakeData")},
        {"404 with the data", result({{"http.status_code", "404"}}),
         jsonAnswer("404 Not Found", "fakeData")},
        {"a status without a reason phrase", result({{"http.status_code", "599"}}),
         jsonAnswer("599 ", "fakeData")},
        {"two headers in item order",
         result({{"headers", "X-One" + kEq + "1" + kDelim + "X-Two" + kEq + "2"}}),
         jsonAnswer("200 OK", "fakeData", "X-One: 1\r\nX-Two: 2\r\n")},
        {"names in canonical form, a later item replaces an earlier one",
         result({{"headers", "x-one" + kEq + "1" + kDelim + "X-ONE" + kEq + "2"}}),
         jsonAnswer("200 OK", "fakeData", "X-One: 2\r\n")},
        {"a second equals separator ends the value",
         result({{"headers", "X-One" + kEq + "a" + kEq + "b"}}),
         jsonAnswer("200 OK", "fakeData", "X-One: a\r\n")},
        {"items without a separator are skipped",
         result({{"headers", kDelim + "nosep" + kDelim + someHeader + kDelim}}),
         jsonAnswer("200 OK", "fakeData", "X-One: 1\r\n")},
        {"an empty headers value sets nothing", result({{"headers", ""}}),
         jsonAnswer("200 OK", "fakeData")},
        {"a packed content type does not win",
         result({{"headers", "Content-Type" + kEq + "text/plain"}}),
         jsonAnswer("200 OK", "fakeData")},
        {"a packed length does not change the real one",
         result({{"headers", "Content-Length" + kEq + "999"}, {"http.status_code", "201"}}),
         jsonAnswer("201 Created", "fakeData")},
        {"a status above three digits",
         result({{"http.status_code", "1000"}, {"headers", someHeader}}),
         errorAnswer("500 Internal Server Error", "ERR_DIRECT_INVOKE", "invalid status code 1000")},
        {"a status below 100", result({{"http.status_code", "99"}, {"headers", someHeader}}),
         errorAnswer("500 Internal Server Error", "ERR_DIRECT_INVOKE", "invalid status code 99")},
        {"a negative status", result({{"http.status_code", "-200"}}),
         errorAnswer("500 Internal Server Error", "ERR_DIRECT_INVOKE", "invalid status code -200")},
        {"the invocation fails: none of the result is used",
         {DirectMessageResponse{.Data = "d", .Metadata = {{"headers", someHeader}}},
          platform::Error::New("app <b> unreachable")},
         jsonAnswer(
             "500 Internal Server Error",
             R"({"errorCode":"ERR_DIRECT_INVOKE","message":"app \u003cb\u003e unreachable"})")},
        {"neither a result nor an error",
         {std::nullopt, {}},
         errorAnswer("500 Internal Server Error", "ERR_DIRECT_INVOKE",
                     "direct messaging gave neither a result nor an error")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingMessaging messaging(c.result);
        const api a{.directMessaging = &messaging};
        Served served(a.constructDirectMessagingEndpoints());
        EXPECT_EQ(served.Exchange("POST", "/v1.0/invoke/app/method/m", "", "x"), c.answer);
        // Holds for the cases answered 500 as well, because the result is judged only after the
        // call has returned.
        EXPECT_EQ(messaging.requests().size(), 1u);
    }

    // Without messaging the route is still registered. The handler itself refuses, so the client
    // sees a 500 with an error body and not an unknown route.
    const api none;
    Served served(none.constructDirectMessagingEndpoints());
    EXPECT_EQ(served.Exchange("POST", "/v1.0/invoke/app/method/m", "", "x"),
              errorAnswer("500 Internal Server Error", "ERR_DIRECT_INVOKE",
                          "no direct messaging is set"));
}

// The handler passes the header value on unchanged, so the control byte is replaced somewhere
// after setHeadersOnRequest hands it over.
TEST(InvocationResults, AControlByteInAResultHeaderReachesTheClientAsASpace) {
    // The byte is added as a separate character because a hex escape takes every hex digit that
    // follows: "\x01b" in one literal would be the single byte 0x1B.
    const std::string header = "X-A" + kEq + "a" + '\x01' + "b";
    RecordingMessaging messaging(
        InvokeResult{DirectMessageResponse{.Data = "d", .Metadata = {{"headers", header}}}, {}});
    const api a{.directMessaging = &messaging};
    Served served(a.constructDirectMessagingEndpoints());
    platform::http::Client client = served.NewClient();
    auto answer = client.Do({"POST", "http://localhost/v1.0/invoke/app/method/m", {}, "x"});
    ASSERT_FALSE(answer.error) << answer.error.Text();
    EXPECT_EQ(answer.value.status, 200);
    EXPECT_EQ(answer.value.HeaderValue("X-A"), "a b");
    EXPECT_EQ(answer.value.body, "d");
}

// A 1xx is no final answer: the client would wait for one that never comes.
TEST(InvocationResults, AnInformationalStatusIsAnswered500) {
    for (const std::string status : {"100", "101", "199"}) {
        SCOPED_TRACE(status);
        RecordingMessaging messaging(
            {DirectMessageResponse{
                 .Data = "d",
                 .Metadata = {{"http.status_code", status}, {"headers", "X-One" + kEq + "1"}}},
             {}});
        const api a{.directMessaging = &messaging};
        Served served(a.constructDirectMessagingEndpoints());
        routetest::expectInformationalStatusRefused(served, "/v1.0/invoke/app/method/m",
                                                    "ERR_DIRECT_INVOKE", status);
    }
}

}  // namespace
}  // namespace runtime::http
