// The in-memory harness: what its requests carry on the wire, how it reads
// answers, how it routes, traces and shuts down, and how it fails.
#include "pkg/http/api_test_harness.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/diagnostics/tracing.h"
#include "platform/http/test_support.h"

namespace runtime::http {
namespace {

using platform::http::Header;
using platform::http::QueryArg;
using platform::http::RequestContext;
using ::testing::StartsWith;

// 33 bytes of punctuation: a header value that must arrive byte for byte.
const std::string kETag = "`~!@#$%^&*()_+-={}[]|\\:\";'<>?,./'";

// What reached the server for one request.
struct Seen {
    // The name is the test's text for the request method, such as "GET", as the server hands it to
    // the handler.
    std::string method{};
    std::string path{};
    // The arguments as the server split them out of the URL, so an unescaped "&" inside a value
    // shows up here as one more entry.
    std::vector<QueryArg> query{};
    std::vector<Header> headers{};
    std::string body{};

    bool operator==(const Seen&) const = default;
};

// Records the last request it served. Handlers run on the server's threads
// while the test waits for the answer, hence the lock.
class Recorder {
  public:
    // The returned handler keeps a pointer to this recorder, so the recorder must outlive the
    // server that runs it. The tests ensure this by declaring the recorder before the harness: the
    // harness goes first, and its destructor waits for serving to end.
    platform::router::Handler handler() {
        return [this](RequestContext& c) {
            // Method and path are copied into strings because the record is read after the request
            // has been answered.
            Seen seen{.method = std::string(c.Method()),
                      .path = std::string(c.Path()),
                      .query = c.QueryArgs(),
                      .body = c.Body()};
            // Headers are kept as a list, not a map, so a repeated name stays visible as several
            // entries in the order visited.
            c.VisitRequestHeaders([&seen](std::string_view name, std::string_view value) {
                seen.headers.push_back({std::string(name), std::string(value)});
            });
            // The lock is taken only once the record is complete, so it covers a single move and a
            // reader sees either the whole former request or the whole new one.
            std::lock_guard lock(mutex_);
            last_ = std::move(seen);
            // An empty error means success. The handler sets no status and no body, and the tests
            // rely on such an answer being a 200.
            return platform::Error{};
        };
    }

    // Returns a copy made under the lock, so the caller can compare it at leisure while the server
    // goes on. Before the first request it is an empty record.
    Seen last() const {
        std::lock_guard lock(mutex_);
        return last_;
    }

  private:
    // Mutable because last() is const and still has to lock.
    mutable std::mutex mutex_;
    Seen last_;
};

// One record serves three methods on one path, "/v1.0/state/<key>", so a path such as
// "v1.0/state/k" reaches the recorder by GET, POST or DELETE. The recorder is held by address and
// must stay alive while the routes are served.
std::vector<Endpoint> recordingRoutes(Recorder& recorder) {
    return {{.Methods = {"GET", "POST", "DELETE"},
             .Route = "state/<key>",
             .Version = "v1.0",
             .Handler = recorder.handler()}};
}

// An argument as it arrives when the URL spelled it "name=value". requestURL writes the "=" for
// every entry, so each expected argument has withEquals set.
QueryArg arg(std::string name, std::string value) {
    return {.name = std::move(name), .value = std::move(value), .withEquals = true};
}

// Gives the first header whose name matches exactly, upper and lower case included, so callers
// must use the spelling the server reports. The marker "<absent>" keeps a missing header apart
// from one sent with an empty value.
std::string headerOf(const Seen& seen, std::string_view name) {
    for (const Header& h : seen.headers) {
        if (h.name == name) return h.value;
    }
    return "<absent>";
}

TEST(FakeHTTPServer, RequestURLJoinsTheQueryUnescaped) {
    struct Case {
        std::string name;
        std::string path;
        QueryParams params;
        std::string url;
    };
    // An absent map and QueryParams(std::in_place), which is present but empty, must give the same
    // URL. Entries follow the map's key order and not the order written here: retryPattern is
    // listed first, yet retryInterval leads in the URL because "I" sorts before "P".
    const std::vector<Case> cases = {
        {"no map", "v1.0/state/k", std::nullopt, "http://localhost/v1.0/state/k"},
        {"an empty map sends no \"?\"", "v1.0/state/k", QueryParams(std::in_place),
         "http://localhost/v1.0/state/k"},
        {"one entry", "v1.0/state/failed-key", QueryParams{{{"retryInterval", "100"}}},
         "http://localhost/v1.0/state/failed-key?retryInterval=100"},
        {"entries joined by one \"&\", none at the end", "v1.0/state/k",
         QueryParams{{{"retryPattern", "linear"}, {"retryInterval", "100"}}},
         "http://localhost/v1.0/state/k?retryInterval=100&retryPattern=linear"},
        {"nothing escaped", "v1.0/state/k", QueryParams{{{"a", "1&b=2"}, {"c%", "<d>"}}},
         "http://localhost/v1.0/state/k?a=1&b=2&c%=<d>"},
        {"the path's own query kept", "v1.0/state/k?consistency=strong", std::nullopt,
         "http://localhost/v1.0/state/k?consistency=strong"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(requestURL(c.path, c.params), c.url) << c.name;
    }
}

// One server and one recorder serve all the cases. DoRequest returns only after the answer has
// come, so the record read after it belongs to the request just sent.
TEST(FakeHTTPServer, RequestsArriveAsSent) {
    Recorder recorder;
    auto f = newFakeHTTPServer();
    f->StartServer(recordingRoutes(recorder));

    struct Case {
        std::string name;
        std::string method;
        std::string path;
        std::string body;
        QueryParams params;
        // Texts for If-Match, not whole header lines; DoRequest uses them only when there is
        // exactly one.
        std::vector<std::string> headers;
        std::string expectedPath;
        std::vector<QueryArg> expectedQuery;
        std::string expectedIfMatch;
    };
    // The "&" case in full: the map entry a = "1&b=2" gives the URL ending "?a=1&b=2", which the
    // server reads as two arguments, a = "1" and b = "2". Expected queries are listed in key
    // order, so retryPattern comes before retryThreshold although the map literal names them the
    // other way round.
    const std::vector<Case> cases = {
        {"path behind a leading \"/\" and its query argument",
         "DELETE",
         "v1.0/state/failed-key",
         "",
         QueryParams{{{"retryInterval", "100"}}},
         {},
         "/v1.0/state/failed-key",
         {arg("retryInterval", "100")},
         "<absent>"},
        {"two entries both arrive",
         "GET",
         "v1.0/state/k",
         "",
         QueryParams{{{"retryThreshold", "3"}, {"retryPattern", "linear"}}},
         {},
         "/v1.0/state/k",
         {arg("retryPattern", "linear"), arg("retryThreshold", "3")},
         "<absent>"},
        {"an \"&\" in a value splits on the server",
         "GET",
         "v1.0/state/k",
         "",
         QueryParams{{{"a", "1&b=2"}}},
         {},
         "/v1.0/state/k",
         {arg("a", "1"), arg("b", "2")},
         "<absent>"},
        {"an empty map gives no query",
         "GET",
         "v1.0/state/k",
         "",
         QueryParams(std::in_place),
         {},
         "/v1.0/state/k",
         {},
         "<absent>"},
        {"one extra text is the If-Match header, byte for byte",
         "DELETE",
         "v1.0/state/good-key",
         "",
         std::nullopt,
         {kETag},
         "/v1.0/state/good-key",
         {},
         kETag},
        {"two extra texts send no If-Match",
         "DELETE",
         "v1.0/state/good-key",
         "",
         std::nullopt,
         {"BAD ETAG", kETag},
         "/v1.0/state/good-key",
         {},
         "<absent>"},
        {"a body arrives unchanged",
         "POST",
         "v1.0/state/k",
         R"([{"key":"k"}])",
         std::nullopt,
         {},
         "/v1.0/state/k",
         {},
         "<absent>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fakeHTTPResponse resp = f->DoRequest(c.method, c.path, c.body, c.params, c.headers);
        // A request that missed the route would leave the former case's record in place, so the
        // status tells whether the checks below look at the right one.
        EXPECT_EQ(resp.StatusCode, 200);
        const Seen seen = recorder.last();
        EXPECT_EQ(seen.method, c.method);
        EXPECT_EQ(seen.path, c.expectedPath);
        EXPECT_EQ(seen.query, c.expectedQuery);
        EXPECT_EQ(seen.body, c.body);
        EXPECT_EQ(headerOf(seen, "If-Match"), c.expectedIfMatch);
        // Every request, whatever its method and body.
        EXPECT_EQ(headerOf(seen, "Content-Type"), "application/json");
        EXPECT_EQ(headerOf(seen, "Host"), "localhost");
        EXPECT_EQ(headerOf(seen, "Accept-Encoding"), "gzip");
        EXPECT_EQ(headerOf(seen, "User-Agent"), platform::http::kDefaultUserAgent);
    }
}

// Answers one request on the harness's own listener with exactly these bytes:
// the status line, `headers`, "Connection: close", a Content-Length for a
// non-empty body, an empty line and `body`. So the answer can be anything the
// wire allows, whatever the server would write.
fakeHTTPResponse doRequestAnswered(std::string_view status, std::string_view headers,
                                   std::string_view body) {
    // This harness is never started: the listener and the client are filled in by hand through its
    // public members. With no serving thread to join, its destructor only closes the listener.
    fakeHTTPServer f;
    f.ln = std::make_unique<platform::http::InMemoryListener>();
    // Capturing the local harness by reference is sound because the client is a member of it and
    // ends with it.
    f.client = platform::http::Client([&f] { return f.ln->Dial(); });
    // The status is given as code and reason, so "200 OK" yields the line "HTTP/1.1 200 OK". The
    // caller's header text is appended as it stands, so each of its lines must bring its own
    // "\r\n".
    std::string bytes = "HTTP/1.1 ";
    bytes.append(status).append("\r\n").append(headers).append("Connection: close\r\n");
    // Only the 204 case has an empty body, and HTTP allows no Content-Length in a 204 answer.
    if (!body.empty()) {
        bytes.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    }
    bytes.append("\r\n").append(body);

    // Joined on every way out, also when the request throws.
    std::jthread answering([&f, &bytes] {
        // Nothing can be answered without a connection, whether Accept reported an error or gave
        // an empty value, so the thread just ends.
        auto accepted = f.ln->Accept();
        if (accepted.error || !accepted.value) return;
        std::string request;
        char chunk[4096];
        // The search runs over everything received so far, because the empty line that ends the
        // headers may be split between two reads. Stopping there is enough: the request sent below
        // is a GET with an empty body.
        while (request.find("\r\n\r\n") == std::string::npos) {
            // Zero means the peer closed its end and a negative value means a failure; either way
            // the full request will not come.
            ssize_t got = ::recv(accepted.value->NativeHandle(), chunk, sizeof chunk, 0);
            if (got <= 0) return;
            // The length is passed along because recv puts no terminating zero after the bytes.
            request.append(chunk, static_cast<std::size_t>(got));
        }
        (void)platform::http::fixtures::SendAll(*accepted.value, bytes);
    });
    // The result is built first; then the locals go in reverse order, so the answering thread is
    // joined before the bytes and the harness it refers to are destroyed.
    return f.DoRequest("GET", "v1.0/state/k", "", std::nullopt, {});
}

TEST(FakeHTTPServer, AnswersAreDecodedByContentTypeAndStatus) {
    using Object = boost::json::object;
    using Map = std::map<std::string, std::string>;
    using Headers = platform::http::ResponseHeaders;
    struct Case {
        std::string name;
        std::string status;
        std::string headers;
        std::string body;
        // Besides Connection and Content-Length, which every case has as sent.
        Headers rawHeader;
        std::string contentType;
        // Absent means nothing was decoded, while a present null value means the body was the JSON
        // text "null"; the cases need both.
        std::optional<boost::json::value> jsonBody;
        std::optional<Map> errorBody;
    };
    // The header as sent and, on the next line, as the client should report it; change them
    // together.
    const std::string json = "Content-Type: application/json\r\n";
    const Headers jsonHeader = {{"Content-Type", "application/json"}};
    // In the first case the body has the integer 1 and the expected value is 1.0, since Boost.JSON
    // does not treat an integer and a double as equal. An error body counts as a whole:
    // {"errorCode":"E","n":[1]} gives no map at all, because one value is not text. In the last
    // case the body "{}" would decode if the second content type counted, so the absent JSONBody
    // shows that the first one decides.
    const std::vector<Case> cases = {
        {"2xx JSON, numbers as doubles", "200 OK", json, R"({"n":1,"a":[2,-3.5]})", jsonHeader,
         "application/json", Object{{"n", 1.0}, {"a", boost::json::array{2.0, -3.5}}},
         std::nullopt},
        {"2xx JSON null", "201 Created", json, "null", jsonHeader, "application/json",
         boost::json::value(), std::nullopt},
        {"an error answer fills ErrorBody", "500 Internal Server Error", json,
         R"({"errorCode":"ERR_GET_STATE","message":"no \u003cstore\u003e"})", jsonHeader,
         "application/json", std::nullopt,
         Map{{"errorCode", "ERR_GET_STATE"}, {"message", "no <store>"}}},
        {"an error body that is no text map", "404 Not Found", json, R"({"errorCode":"E","n":[1]})",
         jsonHeader, "application/json", std::nullopt, std::nullopt},
        {"an error body that is no JSON", "404 Not Found", json, R"({"errorCode":"E",)", jsonHeader,
         "application/json", std::nullopt, std::nullopt},
        {"a 204 has no JSON body", "204 No Content", json, "", jsonHeader, "application/json",
         std::nullopt, std::nullopt},
        {"a 200 that is no JSON keeps its bytes only", "200 OK", json, "life is good", jsonHeader,
         "application/json", std::nullopt, std::nullopt},
        {"no content type decodes nothing, error or not",
         "500 Internal Server Error",
         "",
         R"({"errorCode":"E"})",
         {},
         "",
         std::nullopt,
         std::nullopt},
        {"no content type, 2xx", "200 OK", "", "{}", {}, "", std::nullopt, std::nullopt},
        {"a content type with a parameter decodes nothing",
         "200 OK",
         "Content-Type: application/json; charset=utf-8\r\n",
         "{}",
         {{"Content-Type", "application/json; charset=utf-8"}},
         "application/json; charset=utf-8",
         std::nullopt,
         std::nullopt},
        {"names canonical, values in order, the first one is the content type",
         "200 OK",
         "content-type: text/plain\r\nCONTENT-TYPE: application/json\r\netag: " + kETag + "\r\n",
         "{}",
         {{"Content-Type", "text/plain"}, {"Content-Type", "application/json"}, {"Etag", kETag}},
         "text/plain",
         std::nullopt,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // std::stoi reads the leading digits and stops at the space, so "404 Not Found" gives 404.
        fakeHTTPResponse expected{.StatusCode = std::stoi(c.status),
                                  .ContentType = c.contentType,
                                  .RawHeader = c.rawHeader,
                                  .RawBody = c.body,
                                  .JSONBody = c.jsonBody,
                                  .ErrorBody = c.errorBody};
        // Added after the case's own headers, in the order in which doRequestAnswered writes them.
        expected.RawHeader.Add("Connection", "close");
        if (!c.body.empty())
            expected.RawHeader.Add("Content-Length", std::to_string(c.body.size()));
        // Compares all the fields at once, so a body decoded where none was expected fails the
        // case as well.
        EXPECT_EQ(doRequestAnswered(c.status, c.headers, c.body), expected);
    }
}

TEST(FakeHTTPServer, RouterServesEachRecordForItsOwnMethods) {
    // Makes a handler that answers with a fixed text. Each handler owns its text, so the body of
    // an answer shows which record was chosen.
    auto answer = [](std::string body) {
        return [body = std::move(body)](RequestContext& c) {
            c.SetResponseBody(body);
            return platform::Error{};
        };
    };
    auto f = newFakeHTTPServer();
    // Two records on one path, the second with a method list.
    f->StartServer({
        {.Methods = {"GET"}, .Route = "state/<key>", .Version = "v1.0", .Handler = answer("get")},
        {.Methods = {"DELETE", "PUT"},
         .Route = "state/<key>",
         .Version = "v1.0",
         .Handler = answer("delete or put")},
        {.Methods = {"POST"}, .Route = "state", .Version = "v1.0", .Handler = answer("post")},
    });
    struct Case {
        std::string method;
        std::string path;
        int status;
        std::string body;
    };
    // The two failures differ in cause. POST to "v1.0/state/k" finds a registered path but no
    // record there for that method, hence 405; "state/k" lacks the version part and matches no
    // path, hence 404.
    const std::vector<Case> cases = {
        {"GET", "v1.0/state/k", 200, "get"},
        {"DELETE", "v1.0/state/k", 200, "delete or put"},
        {"PUT", "v1.0/state/k", 200, "delete or put"},
        {"POST", "v1.0/state", 200, "post"},
        {"POST", "v1.0/state/k", 405, ""},
        {"GET", "state/k", 404, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        const fakeHTTPResponse resp = f->DoRequest(c.method, c.path, "", std::nullopt, {});
        EXPECT_EQ(resp.StatusCode, c.status);
        // For 404 and 405 the table's empty body is only a filler, and the text the router sends
        // with them is left open.
        if (c.status == 200) {
            EXPECT_EQ(resp.RawBody, c.body);
        }
    }
}

TEST(FakeHTTPServer, TracingStartsAContextForEveryRequest) {
    // The run without tracing is the control: it shows that the header comes from the middleware
    // and not from the client or the harness.
    for (const bool traced : {false, true}) {
        SCOPED_TRACE(traced ? "with tracing" : "without tracing");
        // Both objects are new for each pass, since a harness may be started only once and a
        // record from the other pass must not be read.
        Recorder recorder;
        auto f = newFakeHTTPServer();
        if (traced) {
            f->StartServerWithTracing(runtime::config::TracingSpec{}, recordingRoutes(recorder));
        } else {
            f->StartServer(recordingRoutes(recorder));
        }
        EXPECT_EQ(f->DoRequest("GET", "v1.0/state/k", "", std::nullopt, {}).StatusCode, 200);
        // Read from the request as the handler saw it, so the middleware must have added the
        // header before passing the request on.
        const std::string header = headerOf(recorder.last(), "X-Correlation-Id");
        if (traced) {
            // The id differs from run to run, so the test asks only that the header parses into a
            // context with a trace id.
            EXPECT_TRUE(runtime::diagnostics::DeserializeSpanContext(header).HasTraceID())
                << header;
        } else {
            EXPECT_EQ(header, "<absent>");
        }
    }
}

TEST(FakeHTTPServer, ShutdownEndsServingAndLaterRequestsFail) {
    Recorder recorder;
    auto f = newFakeHTTPServer();
    f->StartServer(recordingRoutes(recorder));
    // Shows that the server did answer, so the failure below can be put down to Shutdown.
    EXPECT_EQ(f->DoRequest("GET", "v1.0/state/k", "", std::nullopt, {}).StatusCode, 200);
    // The destructor calls Shutdown a second time; the thread is then no longer joinable, so the
    // join is skipped.
    f->Shutdown();

    // Serving ended without an error, or the process would have ended here.
    try {
        (void)f->DoRequest("GET", "v1.0/state/k", "", std::nullopt, {});
        // Reached only when DoRequest returned normally.
        ADD_FAILURE() << "a request after Shutdown succeeded";
    } catch (const std::runtime_error& e) {
        // Only the prefix added by DoRequest is fixed; the rest is the transport's own text.
        EXPECT_THAT(e.what(), StartsWith("failed to request: "));
    }
}

TEST(FakeHTTPServer, ShutdownReturnsWhileAPeerPipelinesAndReadsNothing) {
    // This promise, the flag and the big text are declared before the harness because the handler
    // refers to them and may run until the harness has stopped serving.
    std::promise<void> entered;
    std::once_flag enteredOnce;
    // Each answer is 3 MiB, so the four requests below ask for 12 MiB that the peer never reads.
    const std::string big(3 * 1024 * 1024, 'v');
    auto f = newFakeHTTPServer();
    f->StartServer({{.Methods = {"GET"},
                     .Route = "state/<key>",
                     .Version = "v1.0",
                     .Handler = [&](RequestContext& c) {
                         // The handler may run for several of the four requests, and setting a
                         // promise twice throws, so only the first run signals.
                         std::call_once(enteredOnce, [&] { entered.set_value(); });
                         c.SetResponseBody(std::string_view(big));
                         return platform::Error{};
                     }}});
    // Dials the listener directly, because the harness's client would read each answer.
    auto peer = f->ln->Dial();
    ASSERT_FALSE(peer.error);
    std::string pipelined;
    // The requests are sent back to back without waiting for an answer; the empty line ends each
    // one.
    for (int i = 0; i < 4; ++i) pipelined += "GET /v1.0/state/big HTTP/1.1\r\nHost: h\r\n\r\n";
    ASSERT_TRUE(platform::http::fixtures::SendAll(peer.value, pipelined));
    // Makes sure a request is already being handled when Shutdown starts. Without the wait the
    // server might still be idle, and the test would show nothing.
    entered.get_future().wait();

    // Shutdown runs under a limit of two seconds so that a hang becomes a failed check. The second
    // lambda lets go of the peer's end by putting an empty connection over it.
    EXPECT_TRUE(platform::http::fixtures::ReturnsWithin(
        std::chrono::seconds(2), [&] { f->Shutdown(); },
        [&] { peer.value = platform::http::Connection(); }))
        << "Shutdown still waiting 2 s after it closed the listener";
}

TEST(FakeHTTPServer, RequestWithoutAStartFails) {
    auto f = newFakeHTTPServer();
    // Before a start there is no listener, and the client has no dial function either, so the
    // request must end in the usual exception without touching the null pointer.
    EXPECT_EQ(f->ln, nullptr);
    try {
        (void)f->DoRequest("GET", "v1.0/state/k", "", std::nullopt, {});
        ADD_FAILURE() << "a request without a server succeeded";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), StartsWith("failed to request: "));
    }
}

// A listener whose accepting breaks.
class BrokenListener final : public platform::http::Listener {
  public:
    // Fails on the first call, so Serve comes back with an error at once and the handler is never
    // needed.
    platform::Result<std::optional<platform::http::Connection>> Accept() override {
        return {std::nullopt, platform::Error::New("accept broke")};
    }
    platform::Error Close() override { return {}; }
};

TEST(FakeHTTPServerDeathTest, ServingErrorEndsTheProcess) {
    // In this style GoogleTest runs the binary afresh for the child process instead of only
    // forking, which suits a program that has had other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    BrokenListener broken;
    // The call runs in a child process, since it ends by leaving the process with status 1. The
    // text is matched against what the child wrote to standard error.
    EXPECT_EXIT(serveUntilClosed(broken, [](RequestContext&) {}), ::testing::ExitedWithCode(1),
                "failed to serve: accept broke");
}

}  // namespace
}  // namespace runtime::http
