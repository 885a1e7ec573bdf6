/*
 * Checks the router from outside: each test registers routes on a fresh Router, then either sends
 * real HTTP requests through a listener built on its dispatcher or inspects what registration
 * returned. Most handlers echo a tag and the attached user values into the body, so one string
 * comparison shows both which route was chosen and what it captured. Routes are registered before
 * the listener starts, since the dispatcher shares them with the router.
 */
#include "platform/router/router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/http/client.h"
#include "platform/http/test_support.h"

namespace platform::router {
namespace {

using platform::http::RequestContext;

// A handler that answers with its tag and the user values the router attached.
Handler Tagged(std::string tag) {
    // The tag is captured by value because the handler is called long after this function has
    // returned.
    return [tag](RequestContext& ctx) -> Error {
        std::string body = tag;
        // Values are appended in the order they are visited, and the expected bodies rely on that
        // being path order: "/v1.0/actors/t/i/state/k" must give "actorType=t actorId=i key=k".
        ctx.VisitUserValues([&](std::string_view name, std::string_view value) {
            body.append(" ").append(name).append("=").append(value);
        });
        ctx.SetResponseBody(std::move(body));
        // An empty error means success, so the body set above is kept and the cases expect status
        // 200.
        return {};
    };
}

TEST(Router, MatchesBySegmentsAndAnswersMissesWith404And405) {
    Router router;
    struct Route {
        std::string methods, path, tag;
    };
    // Order matters here: the expected Allow values list methods in registration order, so "POST,
    // PUT, GET" for an actor's state key holds only while "save-actor" stands before "get-actor".
    const std::vector<Route> routes = {
        {"POST,PUT", "/v1.0/state", "save"},
        {"GET", "/v1.0/state/<key>", "get"},
        {"DELETE", "/v1.0/state/<key>", "delete"},
        {"GET,POST,DELETE,PUT", "/v1.0/invoke/<id>/method/*", "invoke"},
        {"POST,PUT", "/v1.0/actors/<actorType>/<actorId>/state", "transaction"},
        {"POST,PUT", "/v1.0/actors/<actorType>/<actorId>/state/<key>", "save-actor"},
        {"GET", "/v1.0/actors/<actorType>/<actorId>/state/<key>", "get-actor"},
        {"GET", "/v1.0/actors/<actorType>/<actorId>/reminders/<name>", "reminder"},
        {"GET", "/a/b/d", "literal"},
        {"GET", "/a/<x>/c", "parameter"},
        {"GET", "/", "root"},
    };
    // An Error tests true when it holds a failure, so ASSERT_FALSE means the route was accepted.
    for (const Route& r : routes)
        ASSERT_FALSE(router.Handle(r.methods, r.path, Tagged(r.tag))) << r.path;

    struct Case {
        std::string method, path;
        int status;
        // Left empty except in the 405 cases, so the comparison below also checks that other
        // answers carry no Allow value.
        std::string body, allow = {};
    };
    // A final "*" may match an empty rest but still needs its slash: "/v1.0/invoke/app1/method/"
    // gives "*=", while the same path without the slash is a 404. A parameter needs a non-empty
    // segment, so "/v1.0/state/" is a 404 too.
    const std::vector<Case> cases = {
        {"PUT", "/v1.0/state", 200, "save"},
        {"GET", "/v1.0/state/good-key", 200, "get key=good-key"},
        {"DELETE", "/v1.0/state/good-key", 200, "delete key=good-key"},
        {"POST", "/v1.0/invoke/app1/method/a/b", 200, "invoke id=app1 *=a/b"},
        {"GET", "/v1.0/invoke/xmethod/method/foo", 200, "invoke id=xmethod *=foo"},
        {"GET", "/v1.0/invoke/app1/method/", 200, "invoke id=app1 *="},
        {"PUT", "/v1.0/actors/t/i/state", 200, "transaction actorType=t actorId=i"},
        {"POST", "/v1.0/actors/t/i/state/k", 200, "save-actor actorType=t actorId=i key=k"},
        {"GET", "/v1.0/actors/t/i/state/k", 200, "get-actor actorType=t actorId=i key=k"},
        {"GET", "/v1.0/actors/t/i/reminders/r", 200, "reminder actorType=t actorId=i name=r"},
        // A literal segment wins; where its branch fails the parameter takes over.
        {"GET", "/a/b/d", 200, "literal"},
        {"GET", "/a/b/c", 200, "parameter x=b"},
        {"GET", "/", 200, "root"},
        // Misses.
        {"GET", "/v1.0/state/", 404, "Not Found"},
        {"GET", "/v1.0/invoke/app1/method", 404, "Not Found"},
        {"GET", "/v1.0/actors/t/i/state/k/extra", 404, "Not Found"},
        {"GET", "/nothing", 404, "Not Found"},
        {"GET", "/v1.0/state", 405, "Method Not Allowed", "POST, PUT"},
        {"PATCH", "/v1.0/state/k", 405, "Method Not Allowed", "GET, DELETE"},
        {"DELETE", "/v1.0/actors/t/i/state/k", 405, "Method Not Allowed", "POST, PUT, GET"},
    };

    http::fixtures::ServingListener serving(router.Dispatcher());
    http::Client client = serving.NewClient();
    for (const Case& c : cases) {
        auto response = client.Do({c.method, "http://localhost" + c.path, {}, ""});
        // A transport failure ends the test, as there is no answer to compare; the EXPECT checks
        // below let the remaining cases run.
        ASSERT_FALSE(response.error) << response.error.Text();
        EXPECT_EQ(response.value.status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(response.value.body, c.body) << c.method << " " << c.path;
        EXPECT_EQ(response.value.HeaderValue("Allow"), c.allow) << c.method << " " << c.path;
    }
}

TEST(Router, AnswersAHandlersErrorWith500AndItsText) {
    Router router;
    ASSERT_FALSE(router.Handle("GET", "/fails", [](RequestContext& ctx) -> Error {
        // The status and header are set before failing so that the test can tell whether the error
        // discards them.
        ctx.SetStatus(201);
        ctx.SetResponseHeader("X-Partial", "1");
        return Error::New("store unreachable");
    }));
    http::fixtures::ServingListener serving(router.Dispatcher());
    auto response = serving.NewClient().Do({"GET", "http://localhost/fails", {}, ""});
    ASSERT_FALSE(response.error) << response.error.Text();
    EXPECT_EQ(response.value.status, 500);
    EXPECT_EQ(response.value.body, "store unreachable");
    EXPECT_FALSE(response.value.headers.Contains("X-Partial"));
}

TEST(Router, RefusesMalformedRoutesAndDuplicates) {
    Router router;
    ASSERT_FALSE(router.Handle("GET,POST", "/taken/<id>", Tagged("first")));
    struct Case {
        std::string methods, path, error;
    };
    // "/taken/<other>" collides with "/taken/<id>" because parameter names do not distinguish
    // routes. PUT is listed before the clashing POST, so a router that registered methods while
    // still checking them would leave PUT behind.
    const std::vector<Case> cases = {
        {"GET", "no/slash", "route path must begin with \"/\": no/slash"},
        {"GET", "/a/*/b", "\"*\" must end the route: /a/*/b"},
        {"GET", "/a/<>", "empty parameter name in route: /a/<>"},
        {",", "/a", "no method for route: /a"},
        // Nothing of a refused registration stays: PUT is free afterwards.
        {"PUT,POST", "/taken/<other>", "POST is already routed at /taken/<other>"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(router.Handle(c.methods, c.path, Tagged("x")).Text(), c.error) << c.path;
    }
    // Succeeds only if the refused "PUT,POST" case above left no PUT handler at this path.
    EXPECT_FALSE(router.Handle("PUT", "/taken/<other>", Tagged("put")));
}

}  // namespace
}  // namespace platform::router
