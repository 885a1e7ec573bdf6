#include "platform/http/server.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/http/client.h"
#include "platform/http/test_support.h"

namespace platform::http {
namespace {

using fixtures::Exchange;
using fixtures::kServerWaitLimit;
using fixtures::Receive;
using fixtures::ReceiveAll;
using fixtures::ReturnsWithin;
using fixtures::SendAll;
using fixtures::ServingListener;
using Pairs = std::vector<std::pair<std::string, std::string>>;
using namespace std::chrono_literals;

// How long a test waits for an answer through a client.
constexpr std::chrono::seconds kWait = 10s;

// A one-way gate: handlers wait on it, the test opens it.
class Gate {
  public:
    void Open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // False when the gate stayed shut `limit` long.
    bool Wait(std::chrono::milliseconds limit = fixtures::kServerWaitLimit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [this] { return open_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// The body of the last request a handler saw, read by the test after the answer.
class BodySeen {
  public:
    Handler Recorder() {
        return [this](RequestContext& ctx) {
            std::lock_guard lock(mutex_);
            body_ = ctx.Body();
        };
    }
    std::string Body() {
        std::lock_guard lock(mutex_);
        return body_;
    }

  private:
    std::mutex mutex_;
    std::string body_;
};

// Moves on by one byte after each hit, so overlapping occurrences count separately: "aa" is in
// "aaa" twice. The tests count "HTTP/1.1 " with it to learn how many answers are on the wire.
std::size_t Count(std::string_view text, std::string_view part) {
    std::size_t count = 0;
    for (std::size_t pos = text.find(part); pos != std::string_view::npos;
         pos = text.find(part, pos + 1)) {
        ++count;
    }
    return count;
}

TEST(Server, VisitsReceivedHeadersInItsOrderAndAfterChanges) {
    std::mutex mutex;
    Pairs received, changed;
    std::string method, body;
    auto record = [](const RequestContext& ctx, Pairs& into) {
        ctx.VisitRequestHeaders([&](std::string_view name, std::string_view value) {
            into.emplace_back(std::string(name), std::string(value));
        });
    };
    ServingListener serving([&](RequestContext& ctx) {
        std::lock_guard lock(mutex);
        method = ctx.Method();
        body = ctx.Body();
        record(ctx, received);
        ctx.SetRequestHeader("X-Correlation-ID", "new");
        ctx.SetRequestHeader("X-Added", "1");
        record(ctx, changed);
    });

    std::string answer = Exchange(serving.Listener(),
                                  "POST /p HTTP/1.1\r\n"
                                  "X-B: 1\r\n"
                                  "user-agent: ua\r\n"
                                  "Cookie: a=1\r\n"
                                  "host: h\r\n"
                                  "x-correlation-ID: old\r\n"
                                  "Content-Length: 3\r\n"
                                  "accept: */*\r\n"
                                  "x-b: 2\r\n"
                                  "Cookie: b=2\r\n"
                                  "Content-Type: t\r\n"
                                  "Connection: close\r\n"
                                  "\r\n"
                                  "abc");
    EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");

    std::lock_guard lock(mutex);
    EXPECT_EQ(method, "POST");
    EXPECT_EQ(body, "abc");
    const Pairs head = {{"Host", "h"},        {"Content-Length", "3"}, {"Content-Type", "t"},
                        {"User-Agent", "ua"}, {"Cookie", "a=1; b=2"},  {"X-B", "1"}};
    Pairs expectReceived = head;
    expectReceived.insert(
        expectReceived.end(),
        {{"X-Correlation-Id", "old"}, {"Accept", "*/*"}, {"X-B", "2"}, {"Connection", "close"}});
    EXPECT_EQ(received, expectReceived);
    Pairs expectChanged = head;
    expectChanged.insert(expectChanged.end(), {{"X-Correlation-Id", "new"},
                                               {"Accept", "*/*"},
                                               {"X-B", "2"},
                                               {"X-Added", "1"},
                                               {"Connection", "close"}});
    EXPECT_EQ(changed, expectChanged);
}

TEST(Server, HandsTheHandlerTheDecodedPathAndTheQuery) {
    struct Seen {
        std::string path, query;
        std::vector<QueryArg> args;
        bool operator==(const Seen&) const = default;
    };
    std::mutex mutex;
    std::vector<Seen> seen;
    ServingListener serving([&](RequestContext& ctx) {
        std::lock_guard lock(mutex);
        seen.push_back({std::string(ctx.Path()), std::string(ctx.QueryString()), ctx.QueryArgs()});
    });
    Exchange(
        serving.Listener(),
        "GET /v1.0/invoke/app//method/a%20b/./x/../c?a=b+c&&flag&e= HTTP/1.1\r\nHost: h\r\n\r\n");
    Exchange(serving.Listener(), "GET http://h:80/abs/../olute?q=1 HTTP/1.1\r\nHost: h\r\n\r\n");
    Exchange(serving.Listener(), "GET /%2e%2e/%2e%2e/up HTTP/1.1\r\nHost: h\r\n\r\n");

    std::lock_guard lock(mutex);
    EXPECT_EQ(seen, (std::vector<Seen>{
                        {"/v1.0/invoke/app/method/a b/c",
                         "a=b+c&&flag&e=",
                         {{"a", "b c", true}, {"flag", "", false}, {"e", "", true}}},
                        {"/olute", "q=1", {{"q", "1", true}}},
                        {"/up", "", {}},
                    }));
}

TEST(Server, WritesAnswersByTheWireRulesAndKeepsTheConnection) {
    struct Case {
        std::string name;
        std::function<void(RequestContext&)> handler;
        std::string answer;  // expected once per request
    };
    const std::vector<Case> cases = {
        {"204 goes out without its body",
         [](RequestContext& c) {
             c.SetContentType("application/json");
             c.SetStatus(204);
             c.SetResponseBody(std::string_view("{\"errorCode\":\"x\"}"));
         },
         "HTTP/1.1 204 No Content\r\nContent-Type: application/json\r\n\r\n"},
        {"empty body and no content type carry no Content-Type",
         [](RequestContext& c) { c.SetStatus(201); },
         "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n"},
        {"the real body length, whatever framing the handler set",
         [](RequestContext& c) {
             c.SetResponseHeader("Content-Length", "999");
             c.SetResponseHeader("Transfer-Encoding", "chunked");
             c.SetResponseHeader("Connection", "close");
             c.SetResponseBody(std::string_view("abc"));
         },
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
         "3\r\n\r\nabc"},
        {"a handler that throws gets 500 and the server goes on",
         [](RequestContext& c) {
             c.SetResponseHeader("X-Half", "done");
             throw std::runtime_error("boom");
         },
         "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Content-Length: 21\r\n\r\nInternal Server Error"},
        {"a status that cannot be written becomes 500", [](RequestContext& c) { c.SetStatus(-3); },
         "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Content-Length: 22\r\n\r\ninvalid status code -3"},
    };
    for (const Case& c : cases) {
        ServingListener serving(c.handler);
        // Two requests on one connection: both are answered, so it stayed open.
        std::string wire =
            Exchange(serving.Listener(),
                     "GET / HTTP/1.1\r\nHost: h\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n");
        EXPECT_EQ(wire, c.answer + c.answer) << c.name;
        EXPECT_FALSE(serving.Close()) << c.name;
    }
}

// A 1xx is an interim answer: a client that gets one waits for the final one,
// so a handler's 1xx must not be what the server sends.
TEST(Server, AnInformationalStatusFromAHandlerBecomes500) {
    for (int status : {100, 101, 199}) {
        SCOPED_TRACE(status);
        ServingListener serving([status](RequestContext& c) {
            c.SetResponseHeader("X-Set", "1");
            c.SetStatus(status);
        });
        auto answer =
            serving.DoWithin({.method = "GET", .url = "http://h/", .headers = {}, .body = {}},
                             std::chrono::seconds(10));
        ASSERT_FALSE(answer.error) << answer.error.Text();
        EXPECT_EQ(answer.value.status, 500);
        EXPECT_EQ(answer.value.body, "invalid status code " + std::to_string(status));
        EXPECT_EQ(answer.value.HeaderValue("X-Set"), "");
    }
}

TEST(Server, AnswersBadInputAndClosesTheConnection) {
    const std::string kFollowUp = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
    struct Case {
        std::string name;
        Settings settings;
        std::string request;
        std::string statusLine;
    };
    const std::vector<Case> cases = {
        {"malformed request line", {}, "NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"malformed header",
         {},
         "GET / HTTP/1.1\r\nNo colon here\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\n"},
        {"target that is no path",
         {},
         "GET nopath HTTP/1.1\r\nHost: h\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\n"},
        {"header section over the default limit",
         {},
         "GET / HTTP/1.1\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
        {"header section over a set limit",
         {.headerLimit = 64},
         "GET / HTTP/1.1\r\nX-Big: " + std::string(64, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
        // Beast's fields hold a line of at most 64 KiB whatever the limit: a
        // longer one must be refused, not end the process.
        {"header line longer than the fields hold, under a raised limit",
         {.headerLimit = 1024 * 1024},
         "GET / HTTP/1.1\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
        {"announced body over the default limit",
         {},
         "POST / HTTP/1.1\r\nContent-Length: 4194305\r\n\r\n",
         "HTTP/1.1 413 Content Too Large\r\n"},
        // The buffer holds one unit at a time, and none may outgrow the limit.
        {"trailer section over a set limit",
         {.headerLimit = 256},
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: " +
             std::string(300, 't') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
        {"chunk size line over a set limit",
         {.headerLimit = 256},
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1;x=" +
             std::string(300, 'x') + "\r\nb\r\n0\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
        {"chunked body over a set limit",
         {.bodyLimit = 4},
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
         "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
         "HTTP/1.1 413 Content Too Large\r\n"},
    };
    for (const Case& c : cases) {
        ServingListener serving([](RequestContext&) {}, c.settings);
        std::string wire = Exchange(serving.Listener(), c.request + kFollowUp);
        EXPECT_EQ(wire.substr(0, c.statusLine.size()), c.statusLine) << c.name;
        EXPECT_NE(wire.find("Connection: close\r\n"), std::string::npos) << c.name;
        EXPECT_EQ(Count(wire, "HTTP/1.1 "), 1u) << c.name << ": the follow-up must not be served";
        EXPECT_FALSE(serving.Close()) << c.name;
    }
}

TEST(Server, ServesChunkedAsTheOnlyTransferCodingAndNeverReadsAnotherBodyAsARequest) {
    // A body that is itself a request: if the framing is misread, it runs next.
    const std::string kHidden = "DELETE /v1.0/state/victim HTTP/1.1\r\nHost: h\r\n\r\n";
    char size[8];
    const std::string kHiddenAsChunk =
        std::string(size, std::to_chars(size, size + sizeof size, kHidden.size(), 16).ptr) +
        "\r\n" + kHidden + "\r\n0\r\n\r\n";
    struct Case {
        std::string transferEncoding;  // whole header lines
        std::string body;
        std::string statusLine;
        bool served;
    };
    const std::vector<Case> cases = {
        {"Transfer-Encoding: chunked\r\n", kHiddenAsChunk, "HTTP/1.1 200 OK\r\n", true},
        {"Transfer-Encoding: gzip\r\n", kHidden, "HTTP/1.1 400 Bad Request\r\n", false},
        {"Transfer-Encoding: \r\n", kHidden, "HTTP/1.1 400 Bad Request\r\n", false},
        {"Transfer-Encoding: chunked, gzip\r\n", kHidden, "HTTP/1.1 400 Bad Request\r\n", false},
        {"Transfer-Encoding: chunked, chunked\r\n", kHiddenAsChunk, "HTTP/1.1 400 Bad Request\r\n",
         false},
        {"Transfer-Encoding: chunked\xff\r\n", kHiddenAsChunk, "HTTP/1.1 400 Bad Request\r\n",
         false},
        {"Transfer-Encoding: chunked;x=1\r\n", kHiddenAsChunk, "HTTP/1.1 400 Bad Request\r\n",
         false},
        {"Transfer-Encoding: gzip, chunked\r\n", kHiddenAsChunk, "HTTP/1.1 501 Not Implemented\r\n",
         false},
        {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", kHiddenAsChunk,
         "HTTP/1.1 501 Not Implemented\r\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.transferEncoding);
        std::mutex mutex;
        std::vector<std::string> served;
        ServingListener serving([&](RequestContext& ctx) {
            std::lock_guard lock(mutex);
            served.push_back(std::string(ctx.Method()) + " " + std::string(ctx.Path()) + " " +
                             ctx.Body());
        });
        std::string wire = Exchange(serving.Listener(), "POST /v1.0/state HTTP/1.1\r\nHost: h\r\n" +
                                                            c.transferEncoding + "\r\n" + c.body);
        EXPECT_EQ(wire.substr(0, c.statusLine.size()), c.statusLine);
        EXPECT_EQ(Count(wire, "HTTP/1.1 "), 1u) << wire;
        EXPECT_FALSE(serving.Close());
        std::lock_guard lock(mutex);
        if (c.served) {
            EXPECT_EQ(served, std::vector<std::string>{"POST /v1.0/state " + kHidden});
        } else {
            EXPECT_NE(wire.find("Connection: close\r\n"), std::string::npos);
            EXPECT_EQ(served, std::vector<std::string>{});
        }
    }
}

// The statuses of the answers on `wire`, in order.
std::vector<int> Statuses(std::string_view wire) {
    std::vector<int> statuses;
    for (std::size_t pos = wire.find("HTTP/1.1 "); pos != std::string_view::npos;
         pos = wire.find("HTTP/1.1 ", pos + 1)) {
        int status = 0;
        std::from_chars(wire.data() + pos + 9, wire.data() + std::min(wire.size(), pos + 12),
                        status);
        statuses.push_back(status);
    }
    return statuses;
}

// Each case is followed on its connection by a request that a reader which
// split the stream otherwise would serve: it is served only where the case
// says, and the handler never sees a header the head did not carry.
TEST(Server, ReadsFramingAsEveryStrictReaderDoesAndDropsTrailers) {
    const std::string kNext = "GET /next HTTP/1.1\r\nHost: h\r\n\r\n";
    const std::string kPost = "POST /a HTTP/1.1\r\nHost: h\r\n";
    std::string emptyLines;
    for (int i = 0; i < kMaxEmptyLinesBeforeRequest; ++i) emptyLines += "\r\n";
    struct Case {
        std::string name;
        std::string request;
        std::vector<int> statuses;
        std::vector<std::string> served;  // method, path and body of each
    };
    const std::vector<Case> cases = {
        {"HTTP/1.0 with Transfer-Encoding",
         "POST /a HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         {400},
         {}},
        {"HTTP/1.0 kept alive, with Transfer-Encoding",
         "POST /a HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: "
         "chunked\r\n\r\n0\r\n\r\n",
         {400},
         {}},
        {"junk after a space in a coding",
         kPost + "Transfer-Encoding: chunked x\r\n\r\n0\r\n\r\n",
         {400},
         {}},
        {"junk after a tab in a coding",
         kPost + "Transfer-Encoding: chunked\tx\r\n\r\n0\r\n\r\n",
         {400},
         {}},
        {"junk folded onto the coding list",
         kPost + "Transfer-Encoding: chunked\r\n x\r\n\r\n0\r\n\r\n",
         {400},
         {}},
        {"the coding list alone on a folded line",
         kPost + "Transfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n",
         {400},
         {}},
        {"a folded Content-Length", kPost + "Content-Length:\r\n 0\r\n\r\n", {400}, {}},
        {"a Content-Length followed by an empty folded line",
         kPost + "Content-Length: 0\r\n \r\n\r\n",
         {400},
         {}},
        {"an empty coding last", kPost + "Transfer-Encoding: chunked,\r\n\r\n0\r\n\r\n", {400}, {}},
        {"an empty coding first",
         kPost + "Transfer-Encoding: , chunked\r\n\r\n0\r\n\r\n",
         {400},
         {}},
        {"empty codings between blanks",
         kPost + "Transfer-Encoding: chunked , ,\r\n\r\n0\r\n\r\n",
         {400},
         {}},
        {"spaces around the list and its comma are allowed",
         kPost + "Transfer-Encoding:   gzip ,  chunked  \r\n\r\n",
         {501},
         {}},
        {"spaces around the coding are allowed",
         kPost + "Transfer-Encoding:   chunked  \r\n\r\n1\r\nb\r\n0\r\n\r\n",
         {200, 200},
         {"POST /a b", "GET /next "}},
        // A reader that takes "chunked<TAB>" for an unknown coding reads no
        // body, and the empty chunk ahead of the next request for a request.
        {"a tab after chunked", kPost + "Transfer-Encoding: chunked\t\r\n\r\n0\r\n\r\n", {400}, {}},
        {"a tab after Chunked", kPost + "Transfer-Encoding: Chunked\t\r\n\r\n0\r\n\r\n", {400}, {}},
        {"a space and a tab after chunked",
         kPost + "Transfer-Encoding: chunked \t\r\n\r\n0\r\n\r\n",
         {400},
         {}},
        {"a tab before chunked", kPost + "Transfer-Encoding:\tchunked\r\n\r\n0\r\n\r\n", {400}, {}},
        {"a tab beside a comma in the coding list",
         kPost + "Transfer-Encoding: gzip,\tchunked\r\n\r\n",
         {400},
         {}},
        {"a tab after a Content-Length", kPost + "Content-Length: 1\t\r\n\r\nb", {400}, {}},
        {"a tab before a Content-Length", kPost + "Content-Length:\t1\r\n\r\nb", {400}, {}},
        // Read as a field of its own, the folded line frames a body of 3.
        {"a fold after a field that does not frame",
         kPost + "X-A: b\r\n Content-Length: 3\r\n\r\nabc",
         {400},
         {}},
        {"a fold by a tab after the last field",
         "GET /a HTTP/1.1\r\nHost: h\r\nX-A: b\r\n\tc\r\n\r\n",
         {400},
         {}},
        {"a folded Host", "GET /a HTTP/1.1\r\nHost: x\r\n y\r\n\r\n", {400}, {}},
        {"a Host with a space", "GET /a HTTP/1.1\r\nHost: a b\r\n\r\n", {400}, {}},
        {"a Host with a path", "GET /a HTTP/1.1\r\nHost: a/b\r\n\r\n", {400}, {}},
        {"a Host with userinfo", "GET /a HTTP/1.1\r\nHost: u@a\r\n\r\n", {400}, {}},
        {"a Host that is a list", "GET /a HTTP/1.1\r\nHost: a,b\r\n\r\n", {400}, {}},
        {"a Host with a port over 65535", "GET /a HTTP/1.1\r\nHost: x:99999999\r\n\r\n", {400}, {}},
        {"a Host with the first port too large",
         "GET /a HTTP/1.1\r\nHost: x:65536\r\n\r\n",
         {400},
         {}},
        {"a Host with no name before its port", "GET /a HTTP/1.1\r\nHost: :80\r\n\r\n", {400}, {}},
        {"a Host with an unclosed IP literal",
         "GET /a HTTP/1.1\r\nHost: [::1:80\r\n\r\n",
         {400},
         {}},
        {"a Host with an IP literal that is no address",
         "GET /a HTTP/1.1\r\nHost: [::g]\r\n\r\n",
         {400},
         {}},
        {"a Host with the largest port",
         "GET /a HTTP/1.1\r\nHost: x:65535\r\n\r\n",
         {200, 200},
         {"GET /a ", "GET /next "}},
        {"a Host with a port",
         "GET /a HTTP/1.1\r\nHost: x:8080\r\n\r\n",
         {200, 200},
         {"GET /a ", "GET /next "}},
        {"a Host that is an IPv6 literal with a port",
         "GET /a HTTP/1.1\r\nHost: [::1]:80\r\n\r\n",
         {200, 200},
         {"GET /a ", "GET /next "}},
        {"a Host that is an IPv4 address",
         "GET /a HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
         {200, 200},
         {"GET /a ", "GET /next "}},
        {"an empty Host",
         "GET /a HTTP/1.1\r\nHost:\r\n\r\n",
         {200, 200},
         {"GET /a ", "GET /next "}},
        {"a spare empty line between two requests",
         "GET /a HTTP/1.1\r\nHost: h\r\n\r\n\r\n",
         {200, 200},
         {"GET /a ", "GET /next "}},
        {"as many empty lines as are passed over",
         "GET /a HTTP/1.1\r\nHost: h\r\n\r\n" + emptyLines,
         {200, 200},
         {"GET /a ", "GET /next "}},
        {"one empty line more is a malformed request",
         "GET /a HTTP/1.1\r\nHost: h\r\n\r\n" + emptyLines + "\r\n",
         {200, 400},
         {"GET /a "}},
        {"empty lines before the first request", "\r\n\r\n", {200}, {"GET /next "}},
        {"trailer fields that would name the request otherwise",
         kPost + "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nb\r\n0\r\n"
                 "X-Correlation-ID: trailer\r\nHost: trailer\r\nContent-Type: trailer\r\n"
                 "If-Match: trailer\r\nConnection: keep-alive\r\n\r\n",
         {200},
         {"POST /a b"}},
        {"a trailer Connection: close",
         kPost + "Transfer-Encoding: chunked\r\n\r\n0\r\nConnection: close\r\n\r\n",
         {200, 200},
         {"POST /a ", "GET /next "}},
        {"HTTP/1.1 without Host", "GET /a HTTP/1.1\r\n\r\n", {400}, {}},
        {"HTTP/1.1 with two Hosts", "GET /a HTTP/1.1\r\nHost: h\r\nHost: h\r\n\r\n", {400}, {}},
        {"HTTP/1.0 needs no Host", "GET /a HTTP/1.0\r\n\r\n", {200}, {"GET /a "}},
        {"HTTP/1.0 with two Hosts",
         "GET /a HTTP/1.0\r\nConnection: keep-alive\r\nHost: a\r\nHost: b\r\n\r\n",
         {400},
         {}},
        {"an absolute target with an empty authority",
         "GET http:///x HTTP/1.1\r\nHost: h\r\n\r\n",
         {400},
         {}},
        {"an absolute target with userinfo",
         "GET http://a@evil/x HTTP/1.1\r\nHost: h\r\n\r\n",
         {400},
         {}},
        {"an absolute target of another scheme",
         "GET ftp://h/x HTTP/1.1\r\nHost: h\r\n\r\n",
         {400},
         {}},
        {"a fragment in the target", "GET /a#f HTTP/1.1\r\nHost: h\r\n\r\n", {400}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mutex mutex;
        std::vector<std::string> served;
        Pairs headers;
        ServingListener serving([&](RequestContext& ctx) {
            std::lock_guard lock(mutex);
            served.push_back(std::string(ctx.Method()) + " " + std::string(ctx.Path()) + " " +
                             ctx.Body());
            ctx.VisitRequestHeaders([&](std::string_view name, std::string_view value) {
                headers.emplace_back(std::string(name), std::string(value));
            });
            for (std::string_view name : {"X-Correlation-ID", "Host", "Content-Type", "If-Match"})
                EXPECT_NE(ctx.RequestHeader(name), "trailer") << name;
        });
        const std::string wire = Exchange(serving.Listener(), c.request + kNext);
        EXPECT_EQ(Statuses(wire), c.statuses) << wire;
        if (!c.statuses.empty() && c.statuses.back() == 400) {
            EXPECT_NE(wire.find("Connection: close\r\n"), std::string::npos) << wire;
        }
        EXPECT_FALSE(serving.Close());
        std::lock_guard lock(mutex);
        EXPECT_EQ(served, c.served);
        for (const auto& [name, value] : headers) EXPECT_NE(value, "trailer") << name;
    }
}

// The authority of an absolute target is the request's host, whatever the
// Host line says (a front end that routed by the line saw another host).
TEST(Server, GivesTheHandlerTheHostOfTheTargetOrOfTheHostLine) {
    struct Case {
        std::string head;
        std::string host, path, query;
    };
    const std::vector<Case> cases = {
        {"GET http://evil/abs HTTP/1.1\r\nHost: good\r\n", "evil", "/abs", ""},
        {"GET HTTP://evil/abs HTTP/1.1\r\nHost: good\r\n", "evil", "/abs", ""},
        {"GET hTTpS://evil:8443?q=1 HTTP/1.1\r\nHost: good\r\n", "evil:8443", "/", "q=1"},
        {"GET http://[::1]:80/a/../b HTTP/1.1\r\nHost: good\r\n", "[::1]:80", "/b", ""},
        {"GET http://evil/ HTTP/1.1\r\nHost:\r\n", "evil", "/", ""},
        {"GET /a?b HTTP/1.1\r\nHost: x:8080\r\n", "x:8080", "/a", "b"},
        {"GET /a HTTP/1.1\r\nHost: \r\n", "", "/a", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head);
        std::mutex mutex;
        std::vector<std::string> seen;
        ServingListener serving([&](RequestContext& ctx) {
            std::lock_guard lock(mutex);
            std::string visited;
            ctx.VisitRequestHeaders([&](std::string_view name, std::string_view value) {
                if (name == "Host") visited.append(value).push_back('|');
            });
            seen.push_back(std::string(ctx.RequestHeader("host")) + " " + visited + " " +
                           std::string(ctx.Path()) + " " + std::string(ctx.QueryString()));
        });
        const std::string wire = Exchange(serving.Listener(), c.head + "Connection: close\r\n\r\n");
        EXPECT_EQ(Statuses(wire), std::vector<int>{200}) << wire;
        EXPECT_FALSE(serving.Close());
        std::lock_guard lock(mutex);
        // An empty Host is not visited, as no empty header is.
        const std::string visited = c.host.empty() ? "" : c.host + "|";
        EXPECT_EQ(seen,
                  std::vector<std::string>{c.host + " " + visited + " " + c.path + " " + c.query});
    }
}

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// The client of RFC 9110 section 10.1.1: it sends the head alone, waits for
// leave to send the body, then sends it and reads the answer; the connection
// goes on as before.
TEST(Server, LetsAClientThatExpectsContinueSendItsBody) {
    std::mutex mutex;
    std::vector<std::string> seen;
    ServingListener serving([&](RequestContext& ctx) {
        std::lock_guard lock(mutex);
        seen.push_back(std::string(ctx.RequestHeader("Expect")) + " " + ctx.Body());
        ctx.SetResponseBody(ctx.Body());
    });
    auto peer = serving.Listener().Dial();
    ASSERT_FALSE(peer.error);
    const std::string ok =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Content-Length: 5\r\n\r\nhello";
    const struct {
        std::string framing, body;
    } bodies[] = {
        {"Content-Length: 5\r\n", "hello"},
        {"Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"},
    };
    for (const auto& b : bodies) {
        SCOPED_TRACE(b.framing);
        ASSERT_TRUE(SendAll(peer.value, "POST /up HTTP/1.1\r\nHost: h\r\nExpect: 100-Continue\r\n" +
                                            b.framing + "\r\n"));
        ASSERT_EQ(Receive(peer.value, kContinue.size()), kContinue);
        ASSERT_TRUE(SendAll(peer.value, b.body));
        ASSERT_EQ(Receive(peer.value, ok.size()), ok);
    }
    // A body sent with its head needs no leave.
    ASSERT_TRUE(SendAll(peer.value,
                        "POST /up HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n"
                        "Content-Length: 5\r\nConnection: close\r\n\r\nhello"));
    const std::string last = Receive(peer.value);
    EXPECT_EQ(last.find("100 Continue"), std::string::npos) << last;
    EXPECT_EQ(Statuses(last), std::vector<int>{200}) << last;
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen, (std::vector<std::string>{"100-Continue hello", "100-Continue hello",
                                              "100-continue hello"}));
}

// A head that decides the answer alone gets that answer, and no leave to
// send a body that would then be read as the next request.
TEST(Server, AnswersAHeadThatExpectsContinueButIsRefusedWithoutContinue) {
    const struct {
        std::string head;
        std::string statusLine;
    } cases[] = {
        {"Content-Length: 5\r\n", "HTTP/1.1 413 Content Too Large\r\n"},
        {"Transfer-Encoding: gzip, chunked\r\n", "HTTP/1.1 501 Not Implemented\r\n"},
        {"Content-Length: 3\r\nHost: h\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"Content-Length:\t3\r\n", "HTTP/1.1 400 Bad Request\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        ServingListener serving([](RequestContext&) {}, {.bodyLimit = 4});
        auto peer = serving.Listener().Dial();
        ASSERT_FALSE(peer.error);
        // The body is never sent: the server must answer and close without it.
        ASSERT_TRUE(SendAll(peer.value, "POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n" +
                                            c.head + "\r\n"));
        const std::string wire = ReceiveAll(peer.value);
        EXPECT_EQ(wire.substr(0, c.statusLine.size()), c.statusLine) << wire;
        EXPECT_EQ(Count(wire, "HTTP/1.1 "), 1u) << wire;
        EXPECT_NE(wire.find("Connection: close\r\n"), std::string::npos) << wire;
    }
}

// Leave is only for a body to come, asked for by an HTTP/1.1 client. Each
// head goes alone and its body follows after a pause, so that a server that
// sent leave on the head alone is seen to.
TEST(Server, SendsNoContinueWhereNoClientWaitsForIt) {
    const struct {
        std::string request, body;
    } cases[] = {
        {"POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n", "ab"},
        {"GET / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n", ""},
        {"POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 0\r\n"
         "Connection: close\r\n\r\n",
         ""},
        {"POST / HTTP/1.1\r\nHost: h\r\nExpect: 200-ok\r\nContent-Length: 2\r\n"
         "Connection: close\r\n\r\n",
         "ab"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        ServingListener serving([](RequestContext& ctx) { ctx.SetResponseBody(ctx.Body()); });
        auto peer = serving.Listener().Dial();
        ASSERT_FALSE(peer.error);
        ASSERT_TRUE(SendAll(peer.value, c.request));
        std::this_thread::sleep_for(100ms);  // the peer's own pause
        ASSERT_TRUE(SendAll(peer.value, c.body));
        const std::string wire = ReceiveAll(peer.value);
        EXPECT_EQ(wire.find("100 Continue"), std::string::npos) << wire;
        EXPECT_EQ(Statuses(wire), std::vector<int>{200}) << wire;
        EXPECT_TRUE(wire.ends_with("\r\n\r\n" + c.body)) << wire;
    }
}

TEST(Server, ControlBytesInAnswerHeaderValuesBecomeSpacesSoTheAnswerStaysReadable) {
    std::string controls;
    for (char c = 0; c < 0x20; ++c) controls.push_back(c);
    controls.push_back(0x7f);
    ServingListener serving([&](RequestContext& ctx) {
        ctx.SetResponseHeader("X-A", "a" + controls + "b");
        ctx.SetContentType("text/x\x01y");
    });
    Result<Response> answer = serving.DoWithin({"GET", "http://localhost/", {}, {}}, kWait);
    ASSERT_FALSE(answer.error) << answer.error.Text();
    std::string expected = "a" + std::string(controls.size(), ' ') + "b";
    expected[1 + '\t'] = '\t';  // the one control byte a value may hold
    EXPECT_EQ(answer.value.HeaderValue("X-A"), expected);
    EXPECT_EQ(answer.value.HeaderValue("Content-Type"), "text/x y");
}

TEST(Server, TakesABodyUpToTheLimit) {
    std::mutex mutex;
    std::size_t size = 0;
    ServingListener serving([&](RequestContext& ctx) {
        std::lock_guard lock(mutex);
        size = ctx.Body().size();
    });
    const std::size_t limit = Settings{}.bodyLimit;
    std::string wire =
        Exchange(serving.Listener(),
                 "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(limit) +
                     "\r\n\r\n" + std::string(limit, 'b'));
    EXPECT_EQ(wire, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    std::lock_guard lock(mutex);
    EXPECT_EQ(size, limit);
}

TEST(Server, ABlockingHandlerDoesNotStallOtherConnections) {
    Gate entered, release;
    ServingListener serving([&](RequestContext& ctx) {
        if (ctx.Path() == "/block") {
            entered.Open();
            release.Wait();
        }
        ctx.SetResponseBody(ctx.Path());
    });
    Client client = serving.NewClient();
    Result<Response> blocked;
    std::thread slow([&] { blocked = client.Do({"GET", "http://localhost/block", {}, {}}); });
    EXPECT_TRUE(entered.Wait()) << "the handler was not called";

    // Served while the other connection's handler still waits.
    Result<Response> quick = serving.DoWithin({"GET", "http://localhost/quick", {}, {}}, kWait);
    EXPECT_FALSE(quick.error) << quick.error.Text();
    EXPECT_EQ(quick.value.body, "/quick");

    release.Open();
    slow.join();
    EXPECT_FALSE(blocked.error) << blocked.error.Text();
    EXPECT_EQ(blocked.value.body, "/block");
}

TEST(Server, ClosingTheListenerEndsServingWithConnectionsOpen) {
    Gate entered, release;
    ServingListener serving([&](RequestContext& ctx) {
        if (ctx.Path() == "/block") {
            entered.Open();
            release.Wait();
        }
        ctx.SetResponseBody(std::string_view("done"));
    });

    // An idle kept-alive connection: answered once, then waiting for more.
    auto idle = serving.Listener().Dial();
    ASSERT_FALSE(idle.error);
    ASSERT_TRUE(SendAll(idle.value, "GET /once HTTP/1.1\r\nHost: h\r\n\r\n"));
    const std::string once =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
        "4\r\n\r\ndone";
    ASSERT_EQ(Receive(idle.value, once.size()), once);

    // Connections stalled mid-head and mid-body, whose waits have limits far
    // beyond the test's.
    auto head = serving.Listener().Dial();
    auto body = serving.Listener().Dial();
    ASSERT_FALSE(head.error || body.error);
    ASSERT_TRUE(SendAll(head.value, "GET / HTTP/1.1\r\nHost: h\r\nX-Half"));
    ASSERT_TRUE(SendAll(body.value, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\n\r\nab"));

    // A connection whose request is in the handler's hands.
    Client client = serving.NewClient();
    Result<Response> inHand;
    std::thread busy([&] { inHand = client.Do({"GET", "http://localhost/block", {}, {}}); });
    EXPECT_TRUE(entered.Wait()) << "the handler was not called";

    EXPECT_FALSE(serving.Listener().Close());
    release.Open();
    const auto closing = std::chrono::steady_clock::now();
    EXPECT_FALSE(serving.Close());  // Serve returned without an error
    EXPECT_LT(std::chrono::steady_clock::now() - closing, Settings{}.headTimeout / 2)
        << "closing waited for stalled peers";
    busy.join();

    EXPECT_FALSE(inHand.error) << inHand.error.Text();
    EXPECT_EQ(inHand.value.status, 200);
    EXPECT_EQ(inHand.value.body, "done");
    EXPECT_EQ(ReceiveAll(idle.value), "");  // closed by the server
    EXPECT_EQ(ReceiveAll(head.value), "");
    EXPECT_EQ(ReceiveAll(body.value), "");

    auto late = serving.Listener().Dial();
    EXPECT_TRUE(late.error);
    EXPECT_FALSE(client.Do({"GET", "http://localhost/after", {}, {}}).error.Ok());
}

TEST(Server, ClosingTheListenerEndsAWriteToAPeerThatReadsNothing) {
    Gate entered;
    const std::string big(3 * 1024 * 1024, 'v');
    ServingListener serving([&](RequestContext& ctx) {
        entered.Open();
        ctx.SetResponseBody(std::string_view(big));
    });
    auto peer = serving.Listener().Dial();
    ASSERT_FALSE(peer.error);
    std::string pipelined;
    for (int i = 0; i < 4; ++i) pipelined += "GET /big HTTP/1.1\r\nHost: h\r\n\r\n";
    ASSERT_TRUE(SendAll(peer.value, pipelined));
    // Accepted and in hand: its answer is far larger than the socket takes.
    EXPECT_TRUE(entered.Wait()) << "the handler was not called";

    Error served;
    EXPECT_TRUE(ReturnsWithin(
        std::chrono::seconds(2), [&] { served = serving.Close(); },
        [&] { peer.value = Connection(); }))
        << "Serve still running 2 s after the listener closed";
    EXPECT_FALSE(served);
}

// The threads of this process that are running now.
std::size_t ThreadCount() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

// Whether the peer ended its sending side (or the whole connection) within
// `limit`, whatever it sent before that and the test has not read.
bool PeerStopsSendingWithin(const Connection& connection, std::chrono::milliseconds limit) {
    pollfd ended{connection.NativeHandle(), POLLRDHUP, 0};
    for (;;) {
        const int ready = ::poll(&ended, 1, static_cast<int>(limit.count()));
        if (ready < 0 && errno == EINTR) continue;
        return ready > 0;
    }
}

TEST(Server, ClosesTheConnectionsOfPeersThatStall) {
    const Settings settings{.headTimeout = 200ms, .transferTimeout = 200ms, .idleTimeout = 300ms};
    const std::string big(8 * 1024 * 1024, 'b');  // far more than a socket takes unread
    ServingListener serving(
        [&](RequestContext& ctx) {
            if (ctx.Path() == "/big") ctx.SetResponseBody(std::string_view(big));
        },
        settings);
    const std::size_t threadsBefore = ThreadCount();
    auto dial = [&] {
        Result<Connection> dialled = serving.Listener().Dial();
        EXPECT_FALSE(dialled.error) << dialled.error.Text();
        return std::move(dialled.value);
    };
    const Connection head = dial(), body = dial(), reader = dial(), idle = dial();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(SendAll(head, "GET / HTTP/1.1\r\nHost: h\r\nX-Half"));
    EXPECT_TRUE(SendAll(body, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc"));
    EXPECT_TRUE(SendAll(reader, "GET /big HTTP/1.1\r\nHost: h\r\n\r\n"));
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    EXPECT_TRUE(SendAll(idle, "GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_EQ(Receive(idle, ok.size()), ok);

    // Served while the others stall.
    Result<Response> normal = serving.DoWithin({"GET", "http://localhost/", {}, {}}, kWait);
    EXPECT_FALSE(normal.error) << normal.error.Text();
    EXPECT_EQ(normal.value.status, 200);

    const std::string timedOut =
        "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(ReceiveAll(head), timedOut) << "a head that stopped";
    EXPECT_EQ(ReceiveAll(body), timedOut) << "a body that stopped";
    EXPECT_GE(std::chrono::steady_clock::now() - start, settings.headTimeout);
    EXPECT_TRUE(PeerStopsSendingWithin(reader, kServerWaitLimit))
        << "a peer that reads no answer still holds its connection";
    EXPECT_LT(ReceiveAll(reader).size(), big.size()) << "the answer was cut";
    EXPECT_EQ(ReceiveAll(idle), "") << "an idle connection";
    EXPECT_GE(std::chrono::steady_clock::now() - start, settings.idleTimeout);

    // The serving threads end with their connections. A thread leaves the
    // process's list a moment after its peer saw it close: that moment is
    // waited for, without a sleep.
    const auto deadline = std::chrono::steady_clock::now() + kServerWaitLimit;
    while (ThreadCount() != threadsBefore && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_EQ(ThreadCount(), threadsBefore);
}

// A peer that sends its head a byte at a time, each well within the limit,
// is cut when the head as a whole took the limit: a limit on each read would
// let it hold the connection as long as it likes.
TEST(Server, CutsAHeadTrickledByteByByteAtTheHeadLimitInAll) {
    const Settings settings{.headTimeout = 300ms, .transferTimeout = 10s, .idleTimeout = 10s};
    ServingListener serving([](RequestContext&) {}, settings);
    auto peer = serving.Listener().Dial();
    ASSERT_FALSE(peer.error);
    // Sent whole at that pace, it would take over 6 s.
    const std::string head =
        "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\nX-Slow: " + std::string(10, 's') +
        "\r\n\r\n";
    std::atomic<bool> stop{false};
    const auto start = std::chrono::steady_clock::now();
    std::thread trickle([&] {
        for (char c : head) {
            if (stop.load() || !SendAll(peer.value, std::string_view(&c, 1))) return;
            std::this_thread::sleep_for(100ms);  // the peer's own pace
        }
    });
    const std::string wire = ReceiveAll(peer.value);
    const auto took = std::chrono::steady_clock::now() - start;
    stop.store(true);
    trickle.join();
    EXPECT_EQ(wire,
              "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_GE(took, settings.headTimeout);
    EXPECT_LT(took, 3s) << "the head's limit was not counted over the whole head";
}

// The head's limit ends with the head: a body read under it would be cut by
// a pause that the transfer limit allows.
TEST(Server, ReadsTheBodyUnderTheTransferLimitNotTheHeadLimit) {
    const Settings settings{.headTimeout = 200ms, .transferTimeout = 10s, .idleTimeout = 10s};
    BodySeen seen;
    ServingListener serving(seen.Recorder(), settings);
    auto peer = serving.Listener().Dial();
    ASSERT_FALSE(peer.error);
    ASSERT_TRUE(SendAll(peer.value,
                        "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nConnection: close\r\n"
                        "\r\nab"));
    std::this_thread::sleep_for(3 * settings.headTimeout);  // the peer's own pause
    ASSERT_TRUE(SendAll(peer.value, "cd"));
    EXPECT_EQ(ReceiveAll(peer.value),
              "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(seen.Body(), "abcd");
}

// Zero is no limit, not a limit of nothing: every wait, before the request,
// within the head and within the body, may take as long as the peer likes.
TEST(Server, ZeroLimitsAreNoLimits) {
    const Settings settings{.headTimeout = 0ms, .transferTimeout = 0ms, .idleTimeout = 0ms};
    BodySeen seen;
    ServingListener serving(seen.Recorder(), settings);
    auto peer = serving.Listener().Dial();
    ASSERT_FALSE(peer.error);
    const std::string_view parts[] = {
        "POST / HTTP/1.1\r\nHo", "st: h\r\nContent-Length: 4\r\nConnection: close\r\n\r\nab", "cd"};
    for (std::string_view part : parts) {
        std::this_thread::sleep_for(150ms);  // the peer's own pause
        ASSERT_TRUE(SendAll(peer.value, part));
    }
    EXPECT_EQ(ReceiveAll(peer.value),
              "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(seen.Body(), "abcd");
}

TEST(Server, ARequestSentBeforeServingStartsWaitsForIt) {
    InMemoryListener listener;
    auto early = listener.Dial();
    ASSERT_FALSE(early.error);
    ASSERT_TRUE(
        SendAll(early.value, "GET /early HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));

    Server server([](RequestContext& ctx) { ctx.SetResponseBody(ctx.Path()); });
    Error served;
    std::thread serving([&] { served = server.Serve(listener); });
    // Read to the end before closing the listener, which would drop a connection not yet accepted.
    // The request's "Connection: close" is what makes the reading end.
    EXPECT_EQ(ReceiveAll(early.value),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 6\r\n"
              "Connection: close\r\n\r\n/early");
    EXPECT_FALSE(listener.Close());
    serving.join();
    EXPECT_FALSE(served);
}

TEST(Server, ServingEndsWithTheListenersError) {
    // Fails on the first Accept, so Serve leaves its loop with no connection to join and hands the
    // error back unchanged.
    struct FailingListener : Listener {
        Result<std::optional<Connection>> Accept() override {
            return {{}, Error::New("accept broke")};
        }
        Error Close() override { return {}; }
    } failing;
    Server server([](RequestContext&) {});
    EXPECT_EQ(server.Serve(failing).Text(), "accept broke");
}

TEST(InMemoryListener, ClosingDropsUnacceptedConnectionsAndRefusesDials) {
    InMemoryListener listener;
    auto dialled = listener.Dial();
    ASSERT_FALSE(dialled.error);
    EXPECT_FALSE(listener.Close());
    EXPECT_EQ(ReceiveAll(dialled.value), "");
    EXPECT_EQ(listener.Dial().error.Text(), "dial: listener closed");
    // A second Close reports an error, unlike the first.
    EXPECT_TRUE(listener.Close());
    // No error and no connection is how Accept says the listener is closed, and Serve takes it as
    // a normal end.
    auto accepted = listener.Accept();
    EXPECT_FALSE(accepted.error);
    EXPECT_FALSE(accepted.value.has_value());
}

}  // namespace
}  // namespace platform::http
