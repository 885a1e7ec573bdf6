#include "platform/http/client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/http/test_support.h"

namespace platform::http {
namespace {

using fixtures::ReceiveAll;
using fixtures::SendAll;
using fixtures::ServingListener;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Packs `plain` as one gzip member; adding 16 to the window bits selects the gzip wrapper, as
// Gunzip in the client does. The tests count on equal input giving equal bytes: they take a length
// from one call and the body from another.
std::string Gzip(std::string_view plain) {
    z_stream stream{};
    EXPECT_EQ(
        deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY),
        Z_OK);
    // deflateBound gives room enough for the whole output, so a single deflate call with Z_FINISH
    // reaches the end and no loop is needed.
    std::string out(deflateBound(&stream, plain.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    stream.avail_in = static_cast<uInt>(plain.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    // Cuts off the unused rest of the buffer, which would otherwise be sent as bytes behind the
    // gzip member.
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
    // The expected order is the one in which the server visits the headers, not the one on the
    // wire. The client writes the first request as Host, User-Agent, Content-Length, Content-Type,
    // Accept-Encoding, yet User-Agent is visited fourth. In the last case the caller's length of
    // 99 and its Transfer-Encoding are dropped, and the length is counted from the body "ab" as 2.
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
        // The handler runs once per request, so the pairs of the previous case have to go first.
        visited.clear();
        ctx.VisitRequestHeaders([&](std::string_view name, std::string_view value) {
            visited.emplace_back(std::string(name), std::string(value));
        });
    });
    Client client = serving.NewClient();
    for (const Case& c : cases) {
        auto response = client.Do(c.request);
        ASSERT_FALSE(response.error) << c.name << ": " << response.error.Text();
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
        EXPECT_FALSE(response.error) << path << ": " << response.error.Text();
        EXPECT_EQ(response.value.body, path);
        return response.value;
    };

    ServingListener first(echoPath);
    {
        std::lock_guard lock(mutex);
        target = &first.Listener();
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
        target = &second.Listener();
    }
    auto posted = client.Do({"POST", "http://localhost/after", {}, "body"});
    EXPECT_FALSE(posted.error) << posted.error.Text();
    EXPECT_EQ(posted.value.body, "/after");
    EXPECT_EQ(dialCount(), 3);
}

// A peer that answers once more than it was asked, on a connection it keeps
// open: the extra answer must not be taken for the next request's.
TEST(Client, DoesNotTakeBytesNobodyAskedForAsTheNextAnswer) {
    // Declared outside the client's block and joined after it. The first peer reads until the
    // client closes its end, so joining while the client could still hold that connection might
    // wait forever.
    std::vector<std::thread> peers;
    std::atomic<int> dials{0};
    // Takes one byte at a time so that nothing behind the blank line is consumed. It also stops
    // when recv gives no byte, so a client that closes early does not leave the thread waiting.
    auto readHead = [](const Connection& peer) {
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos &&
               ::recv(peer.NativeHandle(), &c, 1, 0) == 1) {
            head.push_back(c);
        }
    };
    {
        Client client([&]() -> Result<Connection> {
            // Only the first connection gets the extra answer; a correct client comes back for a
            // second one, whose peer sends "second".
            const bool first = ++dials == 1;
            int fds[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
                return {{}, Error::New("socketpair")};
            peers.emplace_back([&readHead, first, peer = Connection(fds[1])] {
                readHead(peer);
                if (first) {
                    (void)SendAll(peer,
                                  "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst"
                                  "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nunasked");
                    (void)ReceiveAll(peer);  // open until the client lets go
                } else {
                    (void)SendAll(peer, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond");
                }
            });
            return {Connection(fds[0]), {}};
        });
        auto first = client.Do({"GET", "http://peer/1", {}, ""});
        ASSERT_FALSE(first.error) << first.error.Text();
        EXPECT_EQ(first.value.body, "first");
        auto second = client.Do({"GET", "http://peer/2", {}, ""});
        ASSERT_FALSE(second.error) << second.error.Text();
        EXPECT_EQ(second.value.body, "second");
        // The extra answer can arrive in two ways and both must end in a new dial. Read together
        // with "first", it is left in the connection's buffer and the connection is not kept;
        // arriving later, it makes the idle connection readable, and the poll rejects it.
        EXPECT_EQ(dials.load(), 2);
    }
    for (std::thread& peer : peers) peer.join();
}

TEST(Client, UndoesAGzipAnswerItAskedFor) {
    // A run of one character packs very small. Gunzip starts with room for four times the packed
    // size plus 64 bytes, which would hold 3000 only from 734 packed bytes on, so its output
    // buffer has to grow here.
    const std::string plain(3000, 'z');
    ServingListener serving([&](RequestContext& ctx) {
        ctx.SetContentType("application/json");
        // The text opens with the two gzip magic bytes but has a space where the compression
        // method belongs, so inflating fails in the header.
        if (ctx.Path() == "/broken") {
            ctx.SetResponseBody(std::string_view("\x1f\x8b not really gzip"));
        } else {
            ctx.SetResponseBody(Gzip(plain));
        }
        ctx.SetResponseHeader("Content-Encoding", "gzip");
    });
    Client client = serving.NewClient();

    auto undone = client.Do({"GET", "http://localhost/", {}, ""});
    ASSERT_FALSE(undone.error) << undone.error.Text();
    EXPECT_EQ(undone.value.body, plain);
    // Both headers describe the packed body, so they are removed along with the packing; the
    // length is now that of `body`.
    EXPECT_FALSE(undone.value.headers.Contains("Content-Encoding"));
    EXPECT_FALSE(undone.value.headers.Contains("Content-Length"));
    EXPECT_EQ(undone.value.HeaderValue("Content-Type"), "application/json");

    // Asked for by the caller: the caller undoes it.
    auto kept = client.Do({"GET", "http://localhost/", {{"Accept-Encoding", "gzip"}}, ""});
    ASSERT_FALSE(kept.error) << kept.error.Text();
    EXPECT_EQ(kept.value.body, Gzip(plain));
    EXPECT_EQ(kept.value.HeaderValue("Content-Encoding"), "gzip");
    EXPECT_EQ(kept.value.HeaderValue("Content-Length"), std::to_string(kept.value.body.size()));

    EXPECT_TRUE(client.Do({"GET", "http://localhost/broken", {}, ""}).error);
}

// A scripted peer in place of a server: each dial gets a connection whose far
// end reads one request head, writes `answer` and closes.
class ScriptedPeer {
  public:
    explicit ScriptedPeer(std::string answer) : answer_(std::move(answer)) {}
    // A peer thread ends after one head and one answer, or when the client closes its end. Tests
    // declare the peer before its client, so the client is destroyed first and no thread is left
    // waiting for a request.
    ~ScriptedPeer() {
        for (std::thread& peer : peers_) peer.join();
    }

    // The client calls back into this object at each dial, so this object must outlive it. The
    // list of threads has no lock, so only one thread at a time may send requests through such a
    // client.
    Client NewClient(ClientSettings settings = {}) {
        return Client(
            [this]() -> Result<Connection> {
                ++dials;
                int fds[2];
                if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
                    return {{}, Error::New("socketpair")};
                peers_.emplace_back([this, peer = Connection(fds[1])] {
                    std::string head;
                    char c;
                    while (head.find("\r\n\r\n") == std::string::npos &&
                           ::recv(peer.NativeHandle(), &c, 1, 0) == 1) {
                        head.push_back(c);
                    }
                    (void)SendAll(peer, answer_);
                });
                return {Connection(fds[0]), {}};
            },
            settings);
    }

    std::atomic<int> dials{0};

  private:
    // Constant, so the peer threads can read it without a lock; the destructor joins them before
    // it goes away.
    const std::string answer_;
    std::vector<std::thread> peers_;
};

TEST(Client, GivesEveryHeaderValueUnderItsCanonicalName) {
    // The names come in mixed case and not in alphabetical order. The comparison below puts them
    // in canonical form and sorts by name, keeping the order within a name, so "x-ID" equals
    // "X-Id" while the two cookies must stay as a=1, b=2.
    ScriptedPeer peer(
        "HTTP/1.1 201 Created\r\nset-cookie: a=1\r\nSet-Cookie: b=2\r\nx-ID: z\r\n"
        "Content-Length: 2\r\nConnection: close\r\n\r\nok");
    Client client = peer.NewClient();
    auto& dials = peer.dials;

    // The second round shows that the connection of the first was not put in the pool: the count
    // of dials rises with each request.
    for (int round = 1; round <= 2; ++round) {
        auto response = client.Do({"GET", "http://peer/", {}, ""});
        ASSERT_FALSE(response.error) << response.error.Text();
        EXPECT_EQ(response.value, (Response{201,
                                            {{"Connection", "close"},
                                             {"Content-Length", "2"},
                                             {"Set-Cookie", "a=1"},
                                             {"Set-Cookie", "b=2"},
                                             {"X-Id", "z"}},
                                            "ok"}));
        EXPECT_EQ(response.value.HeaderValue("x-id"), "z");
        EXPECT_EQ(response.value.headers.Values("SET-COOKIE"),
                  (std::vector<std::string_view>{"a=1", "b=2"}));
        // Lines of one name in another order are another answer.
        EXPECT_NE(response.value.headers, (ResponseHeaders{{"Connection", "close"},
                                                           {"Content-Length", "2"},
                                                           {"Set-Cookie", "b=2"},
                                                           {"Set-Cookie", "a=1"},
                                                           {"X-Id", "z"}}));
        EXPECT_EQ(dials.load(), round);  // closed by the peer, so never kept
    }
}

// Adds only the status line and the blank line. Each header must bring its own line end, and no
// length is added, so the caller decides how the body is framed.
std::string Answer(std::string_view headers, std::string_view body) {
    return "HTTP/1.1 200 OK\r\n" + std::string(headers) + "\r\n" + std::string(body);
}

// Sends the body as one chunk followed by the closing chunk of size zero. The size is hexadecimal:
// 1000 bytes start with "3e8". The body must not be empty, since its own chunk would then be the
// closing one.
std::string Chunked(std::string_view body) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", body.size());
    return size + std::string(body) + "\r\n0\r\n\r\n";
}

TEST(Client, BoundsTheAnswerBodyOnTheWireAndInflated) {
    constexpr std::size_t kLimit = 1000;
    const std::string fits(kLimit, 'a');
    const std::string over(kLimit + 1, 'a');
    // The two texts tell which bound refused the answer: the parser while reading, or Gunzip while
    // inflating.
    const std::string wireLimit =
        "read response: answer body exceeds the client's limit of 1000 bytes";
    const std::string inflatedLimit =
        "gzip: inflated answer exceeds the client's limit of 1000 bytes";
    auto length = [](std::size_t n) { return "Content-Length: " + std::to_string(n) + "\r\n"; };
    struct Case {
        std::string name;
        std::string answer;
        std::size_t limit;
        std::string error;  // empty: the body is `fits`
    };
    // The 100 GB answer carries no body, so only a refusal based on the header gives the expected
    // text; the default limit is 64 * 1024 * 1024 = 67108864. The packed form of 1001 equal
    // characters is far below 1000 bytes and passes the parser, then Gunzip, which has room for
    // limit + 1 bytes, produces 1001 and refuses. With two members, inflating stops at the end of
    // the first, and the unread second one is the error.
    const std::vector<Case> cases = {
        {"a declared length of 100 GB, refused before any body is read",
         Answer("Content-Length: 100000000000\r\n", ""), ClientSettings{}.maxResponseBodyBytes,
         "read response: answer body exceeds the client's limit of 67108864 bytes"},
        {"a declared length at the limit", Answer(length(kLimit), fits), kLimit, ""},
        {"a declared length past the limit", Answer(length(kLimit + 1), over), kLimit, wireLimit},
        {"chunked at the limit", Answer("Transfer-Encoding: chunked\r\n", Chunked(fits)), kLimit,
         ""},
        {"chunked past the limit", Answer("Transfer-Encoding: chunked\r\n", Chunked(over)), kLimit,
         wireLimit},
        {"read to the close at the limit", Answer("Connection: close\r\n", fits), kLimit, ""},
        {"read to the close past the limit", Answer("Connection: close\r\n", over), kLimit,
         wireLimit},
        {"gzip inflating to the limit",
         Answer("Content-Encoding: gzip\r\n" + length(Gzip(fits).size()), Gzip(fits)), kLimit, ""},
        {"gzip of a few bytes inflating past the limit",
         Answer("Content-Encoding: gzip\r\n" + length(Gzip(over).size()), Gzip(over)), kLimit,
         inflatedLimit},
        {"bytes after the gzip member",
         Answer("Content-Encoding: gzip\r\n" + length(Gzip(fits).size() + 3), Gzip(fits) + "xyz"),
         kLimit, "gzip: bytes after the gzip member"},
        {"a second gzip member",
         Answer("Content-Encoding: gzip\r\n" + length(2 * Gzip("a").size()), Gzip("a") + Gzip("a")),
         kLimit, "gzip: bytes after the gzip member"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer(c.answer);
        Client client = peer.NewClient({.maxResponseBodyBytes = c.limit});
        auto response = client.Do({"GET", "http://peer/", {}, ""});
        if (c.error.empty()) {
            ASSERT_FALSE(response.error) << response.error.Text();
            EXPECT_EQ(response.value.body, fits);
        } else {
            EXPECT_EQ(response.error.Text(), c.error);
            EXPECT_EQ(response.value, Response{});  // nothing of a partial answer
        }
    }
}

// Many callers on one client: each keeps to one connection, so every answer
// a caller gets comes from the same server thread; once the server goes away
// every caller's kept connection is found stale and replaced.
TEST(Client, SharedByManyCallersEachKeepsToItsConnection) {
    constexpr int kCallers = 32;
    constexpr int kRounds = 20;
    std::mutex mutex;
    InMemoryListener* target = nullptr;
    std::atomic<int> dials{0};
    Client client([&]() -> Result<Connection> {
        ++dials;
        std::lock_guard lock(mutex);
        return target->Dial();
    });
    auto serverThread = [](RequestContext& ctx) {
        ctx.SetResponseBody(
            std::to_string(std::hash<std::thread::id>()(std::this_thread::get_id())));
    };
    // Each caller's answers, each the server thread that served it.
    auto callAll = [&] {
        std::vector<std::vector<std::string>> served(kCallers);
        std::vector<std::thread> callers;
        for (int i = 0; i < kCallers; ++i) {
            callers.emplace_back([&, i] {
                for (int round = 0; round < kRounds; ++round) {
                    auto response = client.Do({"GET", "http://localhost/", {}, ""});
                    served[i].push_back(response.error ? "error: " + response.error.Text()
                                                       : response.value.body);
                }
            });
        }
        for (std::thread& caller : callers) caller.join();
        return served;
    };
    auto expectOneServerThreadEach = [&](const std::vector<std::vector<std::string>>& served) {
        for (int i = 0; i < kCallers; ++i) {
            ASSERT_EQ(served[i].size(), std::size_t(kRounds));
            EXPECT_EQ(served[i].front().rfind("error: ", 0), std::string::npos)
                << served[i].front();
            for (const std::string& thread : served[i]) EXPECT_EQ(thread, served[i].front());
        }
    };

    ServingListener first(serverThread);
    {
        std::lock_guard lock(mutex);
        target = &first.Listener();
    }
    expectOneServerThreadEach(callAll());
    EXPECT_LE(dials.load(), kCallers);

    EXPECT_FALSE(first.Close());
    ServingListener second(serverThread);
    {
        std::lock_guard lock(mutex);
        target = &second.Listener();
    }
    dials = 0;
    expectOneServerThreadEach(callAll());
    EXPECT_LE(dials.load(), kCallers);
    client.CloseIdleConnections();
}

TEST(Client, ReportsRequestsItCannotSend) {
    struct Case {
        std::string name;
        Request request;
        std::string error;
    };
    // All cases but the last are refused before a connection is sought. The dial function below
    // always fails with its own text, so a request that got that far would show "no server here"
    // instead of the expected error. The refused header is reported by name only, without its
    // value.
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
        EXPECT_EQ(client.Do(c.request).error.Text(), c.error) << c.name;
    }
    // A default client accepts the request and fails only when it needs a connection, since its
    // dial function is empty.
    EXPECT_EQ(Client().Do({"GET", "http://localhost/", {}, ""}).error.Text(),
              "client has no dial function");
    // What a dial function throws comes back as an error value.
    Client throwing([]() -> Result<Connection> { throw std::runtime_error("no sockets left"); });
    // Client::Do catches the exception and puts "request: " before its text.
    EXPECT_EQ(throwing.Do({"GET", "http://localhost/", {}, ""}).error.Text(),
              "request: no sockets left");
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
    // On the wire this becomes "/a%20b/%41%25/c?x=1%202&y=%20". The spaces are escaped, "%41" and
    // "%20" are complete escapes and stay, the lone "%" is followed by "/c" and becomes "%25", and
    // the fragment is cut off.
    auto response = client.Do({"GET", "http://localhost/a b/%41%/c?x=1 2&y=%20#fragment", {}, ""});
    ASSERT_FALSE(response.error) << response.error.Text();
    std::lock_guard lock(mutex);
    // The server gives the path decoded, so "%41" reads as "A" and "%25" as "%", while the query
    // comes back with its escapes.
    EXPECT_EQ(path, "/a b/A%/c");
    EXPECT_EQ(query, "x=1%202&y=%20");
}

}  // namespace
}  // namespace platform::http
