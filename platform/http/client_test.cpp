#include "platform/http/client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <zlib.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/http/test_support.h"

namespace platform::http {
namespace {

using testing::ReceiveAll;
using testing::SendAll;
using testing::ServingListener;
using Pairs = std::vector<std::pair<std::string, std::string>>;

std::string Gzip(std::string_view plain) {
    z_stream stream{};
    EXPECT_EQ(
        deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY),
        Z_OK);
    std::string out(deflateBound(&stream, plain.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    stream.avail_in = static_cast<uInt>(plain.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

TEST(Client, AddsItsOwnHeadersAsTheServerVisitsThem) {
    struct Case {
        std::string name;
        Request request;
        Pairs visited;
    };
    const std::string ua(kDefaultUserAgent);
    const std::vector<Case> cases = {
        {"a JSON post with an 8-byte body",
         {"POST",
          "http://localhost/v1.0/invoke/fakeTolmID/method/fakeMethod",
          {{"Content-Type", "application/json"}},
          "fakeData"},
         {{"Host", "localhost"},
          {"Content-Length", "8"},
          {"Content-Type", "application/json"},
          {"User-Agent", ua},
          {"Accept-Encoding", "gzip"}}},
        {"no body: no Content-Length; caller headers before Accept-Encoding",
         {"DELETE",
          "http://localhost:8080/x",
          {{"Content-Type", "application/json"}, {"if-match", "3"}},
          ""},
         {{"Host", "localhost:8080"},
          {"Content-Type", "application/json"},
          {"User-Agent", ua},
          {"If-Match", "3"},
          {"Accept-Encoding", "gzip"}}},
        {"the caller's own Host, User-Agent and Accept-Encoding; framing stays the client's",
         {"PUT",
          "http://localhost/x",
          {{"Host", "elsewhere"},
           {"User-Agent", "mine"},
           {"Accept-Encoding", "identity"},
           {"Content-Length", "99"},
           {"Transfer-Encoding", "chunked"}},
          "ab"},
         {{"Host", "elsewhere"},
          {"Content-Length", "2"},
          {"User-Agent", "mine"},
          {"Accept-Encoding", "identity"}}},
    };

    std::mutex mutex;
    Pairs visited;
    ServingListener serving([&](RequestContext& ctx) {
        std::lock_guard lock(mutex);
        visited.clear();
        ctx.VisitRequestHeaders([&](std::string_view name, std::string_view value) {
            visited.emplace_back(std::string(name), std::string(value));
        });
    });
    Client client = serving.NewClient();
    for (const Case& c : cases) {
        auto response = client.Do(c.request);
        ASSERT_FALSE(response.error) << c.name << ": " << response.error.text();
        std::lock_guard lock(mutex);
        EXPECT_EQ(visited, c.visited) << c.name;
    }
}

TEST(Client, ReusesKeptConnectionsAndRedialsOneTheServerClosed) {
    std::mutex mutex;
    InMemoryListener* target = nullptr;
    int dials = 0;
    Client client([&]() -> Result<Connection> {
        std::lock_guard lock(mutex);
        ++dials;
        return target->Dial();
    });
    auto dialCount = [&] {
        std::lock_guard lock(mutex);
        return dials;
    };
    auto echoPath = [](RequestContext& ctx) { ctx.SetResponseBody(ctx.Path()); };
    auto get = [&](std::string path, std::vector<Header> headers = {}) {
        auto response = client.Do({"GET", "http://localhost" + path, std::move(headers), ""});
        EXPECT_FALSE(response.error) << path << ": " << response.error.text();
        EXPECT_EQ(response.value.body, path);
        return response.value;
    };

    ServingListener first(echoPath);
    {
        std::lock_guard lock(mutex);
        target = &first.listener();
    }
    get("/1");
    get("/2");
    get("/3");
    EXPECT_EQ(dialCount(), 1);

    // An answer that closes the connection is not kept.
    EXPECT_EQ(get("/close", {{"Connection", "close"}}).HeaderValue("Connection"), "close");
    get("/4");
    EXPECT_EQ(dialCount(), 2);

    // The server goes away, closing the kept connection; a new one takes over.
    EXPECT_FALSE(first.Close());
    ServingListener second(echoPath);
    {
        std::lock_guard lock(mutex);
        target = &second.listener();
    }
    auto posted = client.Do({"POST", "http://localhost/after", {}, "body"});
    EXPECT_FALSE(posted.error) << posted.error.text();
    EXPECT_EQ(posted.value.body, "/after");
    EXPECT_EQ(dialCount(), 3);
}

TEST(Client, UndoesAGzipAnswerItAskedFor) {
    const std::string plain(3000, 'z');
    ServingListener serving([&](RequestContext& ctx) {
        ctx.SetContentType("application/json");
        if (ctx.Path() == "/broken") {
            ctx.SetResponseBody(std::string_view("\x1f\x8b not really gzip"));
        } else {
            ctx.SetResponseBody(Gzip(plain));
        }
        ctx.SetResponseHeader("Content-Encoding", "gzip");
    });
    Client client = serving.NewClient();

    auto undone = client.Do({"GET", "http://localhost/", {}, ""});
    ASSERT_FALSE(undone.error) << undone.error.text();
    EXPECT_EQ(undone.value.body, plain);
    EXPECT_EQ(undone.value.headers.count("Content-Encoding"), 0u);
    EXPECT_EQ(undone.value.headers.count("Content-Length"), 0u);
    EXPECT_EQ(undone.value.HeaderValue("Content-Type"), "application/json");

    // Asked for by the caller: the caller undoes it.
    auto kept = client.Do({"GET", "http://localhost/", {{"Accept-Encoding", "gzip"}}, ""});
    ASSERT_FALSE(kept.error) << kept.error.text();
    EXPECT_EQ(kept.value.body, Gzip(plain));
    EXPECT_EQ(kept.value.HeaderValue("Content-Encoding"), "gzip");
    EXPECT_EQ(kept.value.HeaderValue("Content-Length"), std::to_string(kept.value.body.size()));

    EXPECT_TRUE(client.Do({"GET", "http://localhost/broken", {}, ""}).error);
}

TEST(Client, GivesEveryHeaderValueUnderItsCanonicalName) {
    // A scripted peer in place of a server: reads one request head, answers, closes.
    std::vector<std::thread> peers;
    std::atomic<int> dials{0};
    Client client([&]() -> Result<Connection> {
        ++dials;
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            return {{}, Error::New("socketpair")};
        peers.emplace_back([peer = Connection(fds[1])] {
            std::string head;
            char c;
            while (head.find("\r\n\r\n") == std::string::npos &&
                   ::recv(peer.NativeHandle(), &c, 1, 0) == 1) {
                head.push_back(c);
            }
            SendAll(peer,
                    "HTTP/1.1 201 Created\r\nset-cookie: a=1\r\nSet-Cookie: b=2\r\nx-ID: z\r\n"
                    "Content-Length: 2\r\nConnection: close\r\n\r\nok");
        });
        return {Connection(fds[0]), {}};
    });

    for (int round = 1; round <= 2; ++round) {
        auto response = client.Do({"GET", "http://peer/", {}, ""});
        ASSERT_FALSE(response.error) << response.error.text();
        EXPECT_EQ(response.value, (Response{201,
                                            {{"Connection", {"close"}},
                                             {"Content-Length", {"2"}},
                                             {"Set-Cookie", {"a=1", "b=2"}},
                                             {"X-Id", {"z"}}},
                                            "ok"}));
        EXPECT_EQ(response.value.HeaderValue("x-id"), "z");
        EXPECT_EQ(dials.load(), round);  // closed by the peer, so never kept
    }
    for (std::thread& peer : peers) peer.join();
}

TEST(Client, ReportsRequestsItCannotSend) {
    struct Case {
        std::string name;
        Request request;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"another scheme",
         {"GET", "https://localhost/", {}, ""},
         "unsupported URL (only http:// is served): https://localhost/"},
        {"no host", {"GET", "http:///path", {}, ""}, "invalid host in URL: "},
        {"a method that is no token",
         {"GE T", "http://localhost/", {}, ""},
         "invalid method: GE T"},
        {"a header value that would start another header",
         {"GET", "http://localhost/", {{"X-A", "1\r\nX-Injected: 2"}}, ""},
         "invalid header: X-A"},
        {"the dialler's failure", {"GET", "http://localhost/", {}, ""}, "no server here"},
    };
    Client client([]() -> Result<Connection> { return {{}, Error::New("no server here")}; });
    for (const Case& c : cases) {
        EXPECT_EQ(client.Do(c.request).error.text(), c.error) << c.name;
    }
    EXPECT_EQ(Client().Do({"GET", "http://localhost/", {}, ""}).error.text(),
              "client has no dial function");
}

TEST(Client, EscapesWhatCannotStandInTheRequestLine) {
    std::mutex mutex;
    std::string path, query;
    ServingListener serving([&](RequestContext& ctx) {
        std::lock_guard lock(mutex);
        path = ctx.Path();
        query = ctx.QueryString();
    });
    Client client = serving.NewClient();
    auto response = client.Do({"GET", "http://localhost/a b/%41%/c?x=1 2&y=%20#fragment", {}, ""});
    ASSERT_FALSE(response.error) << response.error.text();
    std::lock_guard lock(mutex);
    EXPECT_EQ(path, "/a b/A%/c");
    EXPECT_EQ(query, "x=1%202&y=%20");
}

}  // namespace
}  // namespace platform::http
