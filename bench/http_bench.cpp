// Throughput of one HTTP round trip over in-memory connections, on one
// connection and on 16 at once, in three forms that move the same request and
// answer bytes over the same socket pairs:
//   RoundTrip:    client -> in-memory listener -> our server -> router -> handler;
//   BeastLoop:    the same client and listener, a minimal Beast read/write loop
//                 in place of our server and router (the baseline);
//   RawPingPong:  the request and answer bytes alone (the transport's limit).
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/http/client.h"
#include "platform/http/listener.h"
#include "platform/http/server.h"
#include "platform/http/socket_stream.h"
#include "platform/router/router.h"

namespace {

namespace bhttp = boost::beast::http;
using platform::http::Client;
using platform::http::Connection;
using platform::http::InMemoryListener;

constexpr std::string_view kUrl = "http://localhost/v1.0/bench/ping";
constexpr std::string_view kAnswerBody = "ok";
constexpr std::string_view kRequestBytes =
    "GET /v1.0/bench/ping HTTP/1.1\r\nHost: localhost\r\nUser-Agent: tolm-http-client/1.0\r\n"
    "Accept-Encoding: gzip\r\n\r\n";
constexpr std::string_view kAnswerBytes =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\n\r\nok";

// The baseline server: accept, then per connection read a request and write
// a fixed answer with Beast, nothing else.
class BeastLoop {
  public:
    explicit BeastLoop(InMemoryListener& listener)
        : listener_(listener), acceptor_([this] { Accept(); }) {}
    ~BeastLoop() {
        (void)listener_.Close();
        acceptor_.join();
        {
            std::lock_guard lock(mutex_);
            for (const Connection& c : connections_) ::shutdown(c.NativeHandle(), SHUT_RD);
        }
        for (std::thread& t : threads_) t.join();
    }

  private:
    void Accept() {
        for (;;) {
            auto accepted = listener_.Accept();
            if (accepted.error || !accepted.value) return;
            std::lock_guard lock(mutex_);
            const Connection& connection = connections_.emplace_back(std::move(*accepted.value));
            threads_.emplace_back([&connection] { Serve(connection); });
        }
    }

    static void Serve(const Connection& connection) {
        platform::http::detail::SocketStream stream(connection);
        boost::beast::flat_buffer buffer;
        boost::system::error_code ec;
        for (;;) {
            bhttp::request<bhttp::string_body> request;
            bhttp::read(stream, buffer, request, ec);
            if (ec) return;
            bhttp::response<bhttp::string_body> response{bhttp::status::ok, request.version()};
            response.set(bhttp::field::content_type, "text/plain; charset=utf-8");
            response.body() = kAnswerBody;
            response.prepare_payload();
            response.keep_alive(request.keep_alive());
            bhttp::write(stream, response, ec);
            if (ec) return;
        }
    }

    InMemoryListener& listener_;
    std::mutex mutex_;
    std::list<Connection> connections_;  // closed only after their threads are joined
    std::list<std::thread> threads_;
    std::thread acceptor_;
};

// What the round-trip benchmarks share: a listener and a server on it. Each
// thread has a client of its own, so the rows measure the server, not a
// client's pool shared by all threads.
struct Fixture {
    InMemoryListener listener;
    std::unique_ptr<platform::http::Server> server;
    platform::Error served;
    std::thread serving;
    std::unique_ptr<BeastLoop> beast;

    ~Fixture() {
        if (serving.joinable()) {
            (void)listener.Close();
            serving.join();
        }
        beast.reset();
    }
};

std::unique_ptr<Fixture> fixture;

void StartOurServer(const benchmark::State&) {
    fixture = std::make_unique<Fixture>();
    platform::router::Router router;
    (void)router.Handle("GET", "/v1.0/bench/<name>", [](platform::http::RequestContext& ctx) {
        ctx.SetResponseBody(kAnswerBody);
        return platform::Error();
    });
    fixture->server = std::make_unique<platform::http::Server>(router.Dispatcher());
    fixture->serving =
        std::thread([f = fixture.get()] { f->served = f->server->Serve(f->listener); });
}

void StartBeastLoop(const benchmark::State&) {
    fixture = std::make_unique<Fixture>();
    fixture->beast = std::make_unique<BeastLoop>(fixture->listener);
}

void Stop(const benchmark::State&) { fixture.reset(); }

const platform::http::Request& PingRequest() {
    static const platform::http::Request request{"GET", std::string(kUrl), {}, ""};
    return request;
}

void RoundTrips(benchmark::State& state) {
    Client client([] { return fixture->listener.Dial(); });
    auto check = [&](const platform::Result<platform::http::Response>& r) {
        if (r.error || r.value.status != 200 || r.value.body != kAnswerBody) {
            state.SkipWithError(r.error ? r.error.text().c_str() : "unexpected answer");
            return false;
        }
        return true;
    };
    if (!check(client.Do(PingRequest()))) return;  // this thread's connection, dialled untimed
    for (auto _ : state) {
        if (!check(client.Do(PingRequest()))) break;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_RoundTrip(benchmark::State& state) { RoundTrips(state); }
void BM_BeastLoop(benchmark::State& state) { RoundTrips(state); }

bool ReadExactly(int fd, char* into, std::size_t size) {
    while (size > 0) {
        ssize_t got = ::recv(fd, into, size, 0);
        if (got <= 0) return false;
        into += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

void BM_RawPingPong(benchmark::State& state) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    Connection near(fds[0]);
    Connection far(fds[1]);
    std::thread echo([fd = far.NativeHandle()] {
        std::string request(kRequestBytes.size(), '\0');
        while (ReadExactly(fd, request.data(), request.size()) && WriteAll(fd, kAnswerBytes)) {
        }
    });
    std::string answer(kAnswerBytes.size(), '\0');
    for (auto _ : state) {
        if (!WriteAll(near.NativeHandle(), kRequestBytes) ||
            !ReadExactly(near.NativeHandle(), answer.data(), answer.size())) {
            state.SkipWithError("ping-pong failed");
            break;
        }
    }
    ::shutdown(near.NativeHandle(), SHUT_RDWR);
    echo.join();
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_RoundTrip)
    ->Setup(StartOurServer)
    ->Teardown(Stop)
    ->Threads(1)
    ->Threads(16)
    ->UseRealTime();
BENCHMARK(BM_BeastLoop)
    ->Setup(StartBeastLoop)
    ->Teardown(Stop)
    ->Threads(1)
    ->Threads(16)
    ->UseRealTime();
BENCHMARK(BM_RawPingPong)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
