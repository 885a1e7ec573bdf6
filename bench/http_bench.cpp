// Throughput of one HTTP round trip over in-memory connections, on one
// connection and on 16 at once, in three forms that move the same request and
// answer bytes over the same socket pairs:
//   OurServer:     client -> in-memory listener -> our server -> router -> handler;
//   BeastLoop:     the same client and listener, a minimal Beast read/write loop
//                  in place of our server and router (the baseline);
//   RawSocketPair: the request and answer bytes alone (the transport's limit).
#include <benchmark/benchmark.h>

#include <boost/beast/http/string_body.hpp>
#include <memory>
#include <string>
#include <thread>

#include "bench/bench_support.h"
#include "platform/http/client.h"
#include "platform/http/listener.h"
#include "platform/http/server.h"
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

// Each thread has a client of its own, so the rows measure the server, not a
// client's pool shared by all threads.
std::unique_ptr<bench::Served> fixture;

void StartOurServer(const benchmark::State&) {
    fixture = std::make_unique<bench::Served>();
    platform::router::Router router;
    (void)router.Handle("GET", "/v1.0/bench/<name>", [](platform::http::RequestContext& ctx) {
        ctx.SetResponseBody(kAnswerBody);
        return platform::Error();
    });
    fixture->ServeOurs(router.Dispatcher());
}

void StartBeastLoop(const benchmark::State&) {
    fixture = std::make_unique<bench::Served>();
    bench::BeastLoop::Answer answer{bhttp::status::ok, 11};
    answer.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    answer.body() = kAnswerBody;
    answer.prepare_payload();
    fixture->ServeBeastLoop(std::move(answer));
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
            state.SkipWithError(r.error ? r.error.Text().c_str() : "unexpected answer");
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

void OurServer(benchmark::State& state) { RoundTrips(state); }
void BeastLoop(benchmark::State& state) { RoundTrips(state); }

void RawSocketPair(benchmark::State& state) {
    bench::RawPingPong(state, kRequestBytes, kAnswerBytes);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(OurServer)->Setup(StartOurServer)->Teardown(Stop)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BeastLoop)->Setup(StartBeastLoop)->Teardown(Stop)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(RawSocketPair)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
