// Cost of a whole API request: our client -> in-memory listener -> our server
// -> router with every API route -> handler -> fake store or a minimal actor
// runtime -> back, for three routes (GET state, POST state with a one-write
// list, an actor method call), without and with the tracing middleware (every
// span sampled, and the default sampler), at 1, 4, 16 and 64 callers, each
// caller with a client of its own or all sharing one. Two anchors move the same
// request and answer bytes in the same run:
//   BeastLoop: a Beast client per caller and a bare Beast read/write loop that
//              gives the route's answer back;
//   RawPair:   the bytes alone over one socket pair per caller.
// Besides wall time (items_per_second) each row reports cpu_us: the CPU time
// of the whole process (client, server and all) per request.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <time.h>

#include <array>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "pkg/actors/actors.h"
#include "pkg/diagnostics/middleware.h"
#include "pkg/http/api.h"
#include "pkg/http/api_test_fake_store.h"
#include "pkg/testing/noop_actors.h"
#include "platform/http/client.h"
#include "platform/http/listener.h"
#include "platform/http/server.h"
#include "platform/http/socket_stream.h"
#include "platform/json/json.h"
#include "platform/trace/trace.h"

namespace {

namespace bhttp = boost::beast::http;
using platform::http::Client;
using platform::http::Connection;
using platform::http::InMemoryListener;

// One measured request. An empty `body`, never a null one, marks a request without a body, because
// the builders below test `*body` to decide on the length and type headers.
struct Route {
    const char* name;
    const char* method;
    const char* target;
    const char* body;
};

// A route is passed around by its index here, so the set-up tables further down must keep the same
// order. A route added here needs an entry in those tables too: a shorter initializer still
// compiles and leaves a null function pointer.
constexpr std::array<Route, 3> kRoutes = {{
    {"GetState", "GET", "/v1.0/state/good-key", ""},
    {"PostState", "POST", "/v1.0/state", R"([{"key":"good-key","value":"life is good"}])"},
    {"ActorCall", "POST", "/v1.0/actors/bench/1/method/ping", R"({"n":1})"},
}};

// The values index `kTracingNames` and the set-up tables, and main loops from the first to the
// last, so the three must stay consecutive from zero and in the same order as those arrays.
enum Tracing { kNoTracing, kEverySpan, kDefaultSampler };
constexpr std::array<const char*, 3> kTracingNames = {"untraced", "every-span", "default-sampler"};

// An actor runtime in which every actor is hosted and every call answers "pong".
class PongActors final : public runtime::mocks::NoOpActors {
  public:
    platform::Result<std::optional<runtime::actors::CallResponse>> Call(
        const runtime::actors::CallRequest&) override {
        return {runtime::actors::CallResponse{.Data = "pong"}, {}};
    }
};

// Sampled spans end here, so their data is built as it would be for an agent.
class DiscardingExporter final : public platform::trace::Exporter {
  public:
    void ExportSpan(const platform::trace::SpanData& span) noexcept override {
        // Passing the address makes the span count as used, so the work of filling it cannot be
        // optimized away.
        benchmark::DoNotOptimize(&span);
    }
};

// Why rows could not measure. A row that errors fails the whole run, so that
// it never stands among the medians and ratios as a row of zeros.
class Failures {
  public:
    void Add(std::string text) {
        std::lock_guard lock(mutex_);
        texts_.insert(std::move(text));
    }
    // Prints each reason once; true when there was any.
    bool Report() const {
        std::lock_guard lock(mutex_);
        for (const std::string& text : texts_)
            std::fprintf(stderr, "row failed: %s\n", text.c_str());
        return !texts_.empty();
    }

  private:
    mutable std::mutex mutex_;
    std::set<std::string> texts_;
};

Failures& RunFailures() {
    static Failures instance;
    return instance;
}

// Ends this caller's row with an error, and the run with a failure.
void Fail(benchmark::State& state, std::size_t route, const std::string& why) {
    RunFailures().Add(std::string(kRoutes[route].name) + ": " + why);
    state.SkipWithError(why.c_str());
}

// The collaborators behind the routes and every API route registered once,
// shared by every server of the run.
struct Api {
    runtime::http::fakeStateStore store;
    PongActors actors;
    runtime::http::api api{.stateStore = &store, .json = &platform::json::Fast(), .actor = &actors};
    platform::router::Router router;
    platform::Error registered;  // why the routes could not be registered

    Api() {
        for (auto build : {&runtime::http::api::constructStateEndpoints,
                           &runtime::http::api::constructBindingsEndpoints,
                           &runtime::http::api::constructDirectMessagingEndpoints,
                           &runtime::http::api::constructActorEndpoints}) {
            for (runtime::http::Endpoint& e : (api.*build)()) api.endpoints.push_back(std::move(e));
        }
        registered = runtime::http::RegisterEndpoints(router, api.APIEndpoints());
    }

    platform::http::Handler Dispatcher(Tracing tracing) const {
        platform::http::Handler handler = router.Dispatcher();
        if (tracing == kNoTracing) return handler;
        return runtime::diagnostics::TracingHTTPMiddleware({}, std::move(handler));
    }
};

// Built on first use and kept to the end of the process, so whatever a request leaves in the fake
// store is still there for later rows.
Api& TheApi() {
    static Api instance;
    return instance;
}

std::string Url(const Route& route) { return std::string("http://localhost") + route.target; }

platform::http::Request RequestOf(const Route& route) {
    platform::http::Request request{route.method, Url(route), {}, route.body};
    if (*route.body) request.headers.push_back({"Content-Type", "application/json"});
    return request;
}

// The bytes our client sends for `route`, in its order of headers.
std::string RequestBytes(const Route& route) {
    std::string bytes =
        std::string(route.method) + " " + route.target + " HTTP/1.1\r\n" +
        "Host: localhost\r\nUser-Agent: " + std::string(platform::http::kDefaultUserAgent) + "\r\n";
    if (*route.body) {
        // The length counts the bytes of the body alone: `{"n":1}` gives 7. A route without a body
        // sends neither of these two headers.
        bytes += "Content-Length: " + std::to_string(std::string_view(route.body).size()) +
                 "\r\nContent-Type: application/json\r\n";
    }
    return bytes + "Accept-Encoding: gzip\r\n\r\n" + route.body;
}

// Reads through a socket and keeps every byte it read.
class RecordingStream {
  public:
    explicit RecordingStream(const Connection& c) : stream_(c) {}
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
        // The buffers may be several pieces filled in order, so the bytes are collected piece by
        // piece. With 700 bytes read into pieces of 512 and 1024, the loop appends 512 and then
        // 188. When nothing was read, the iterator is never dereferenced.
        std::size_t got = stream_.read_some(buffers, ec);
        std::size_t left = got;
        for (auto it = boost::asio::buffer_sequence_begin(buffers); left > 0; ++it) {
            std::size_t n = std::min(left, (*it).size());
            read.append(static_cast<const char*>((*it).data()), n);
            left -= n;
        }
        return got;
    }
    // Beast accepts a type as a synchronous read stream only if it has this throwing form as well,
    // though `Record` reads through the error-code form.
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers) {
        boost::system::error_code ec;
        std::size_t got = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return got;
    }
    std::string read;

  private:
    platform::http::detail::SocketStream stream_;
};

// One route's exchange as raw bytes, plus the parsed body. `RawPair` sends the first two, the
// Beast loop is given the answer, and `OurRoute` compares bodies.
struct Wire {
    std::string request;
    std::string answer;
    std::string body;  // the answer's
};

// What our server answers to `route`, byte for byte, and its body.
Wire Record(const Route& route) {
    Wire wire{RequestBytes(route), {}, {}};
    InMemoryListener listener;
    platform::http::Server server(TheApi().Dispatcher(kNoTracing));
    std::thread serving([&] { (void)server.Serve(listener); });
    if (auto dialled = listener.Dial(); !dialled.error) {
        (void)::send(dialled.value.NativeHandle(), wire.request.data(), wire.request.size(),
                     MSG_NOSIGNAL);
        RecordingStream stream(dialled.value);
        boost::beast::flat_buffer buffer;
        bhttp::response<bhttp::string_body> response;
        boost::system::error_code ec;
        bhttp::read(stream, buffer, response, ec);
        if (!ec) {
            wire.answer = std::move(stream.read);
            wire.body = std::move(response.body());
        }
    }
    (void)listener.Close();
    serving.join();
    return wire;
}

// The first call records all routes and later calls only look up, so the references stay valid for
// the rest of the run. Callers fetch their wire before starting the CPU count. If several threads
// arrive first together, the static's initialization lets one record while the others wait.
const Wire& WireOf(std::size_t route) {
    static const std::array<Wire, kRoutes.size()> wires = [] {
        std::array<Wire, kRoutes.size()> all;
        for (std::size_t i = 0; i < kRoutes.size(); ++i) all[i] = Record(kRoutes[i]);
        return all;
    }();
    return wires[route];
}

// The shared client's dial function captures `this`, which is sound because the base class forbids
// copying. As a member of the derived class the client is destroyed before the base shuts down the
// listener and the server. It exists in every fixture, but only the shared-client rows use it.
struct Fixture : bench::Served {
    Client shared{[this] { return listener.Dial(); }};
};

// Replaced by each set-up and emptied by `Stop`. The library runs both outside the benchmark
// threads' lifetime, so those threads may read it without a lock.
std::unique_ptr<Fixture> fixture;
// Must be filled before the first set-up runs, since `StartOurServer` dereferences it in every
// mode but `kEverySpan`. main takes it before any `ApplyConfig` call.
std::optional<platform::trace::Sampler> defaultSampler;

// Sums the CPU time of all threads, so it can grow faster than the wall clock. A reading of 2 s
// and 500 ns gives 2000000500.
double ProcessCpuNanos() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e9 + double(now.tv_nsec);
}

template <std::size_t RouteIndex, Tracing Mode>
void StartOurServer(const benchmark::State&) {
    (void)WireOf(RouteIndex);
    // Applied in the untraced mode as well, so the always-on sampler of an earlier row does not
    // carry over into this one.
    platform::trace::ApplyConfig(
        {Mode == kEverySpan ? platform::trace::Sampler::AlwaysSample() : *defaultSampler});
    fixture = std::make_unique<Fixture>();
    fixture->ServeOurs(TheApi().Dispatcher(Mode));
}

template <std::size_t RouteIndex>
void StartBeastLoop(const benchmark::State&) {
    // The route's recorded answer, as the Beast loop gives it back.
    const std::string& bytes = WireOf(RouteIndex).answer;
    // `BeastLoop` takes a message rather than bytes, so the recording is parsed again. `put` may
    // consume only part of its input, for instance just the header, so the loop drops what was
    // taken and offers the rest until the message is done or an error occurs.
    bhttp::response_parser<bhttp::string_body> parser;
    boost::system::error_code ec;
    std::string_view rest = bytes;
    while (!ec && !parser.is_done() && !rest.empty())
        rest.remove_prefix(parser.put(boost::asio::buffer(rest.data(), rest.size()), ec));
    fixture = std::make_unique<Fixture>();
    fixture->ServeBeastLoop(parser.release());
}

void Stop(const benchmark::State&) { fixture.reset(); }

// Process CPU per request, counted from the first thread's start to the end
// of all threads' loops; the other threads' set-up (one dial each) is in it.
class CpuCounter {
  public:
    // Only thread 0 reads the clock, because the reading already covers the whole process; the
    // other threads' zero is never used.
    explicit CpuCounter(const benchmark::State& state)
        : start_(state.thread_index() == 0 ? ProcessCpuNanos() : 0) {}
    void Report(benchmark::State& state) const {
        state.SetItemsProcessed(state.iterations());
        // Counters of the same name are added up over the threads, so only thread 0 may set this
        // one. The second test avoids a division by zero when no iteration ran.
        if (state.thread_index() != 0 || state.iterations() == 0) return;
        // `iterations()` is this thread's own count, hence the factor. With 16 threads of 1000
        // iterations each, 0.8 s of CPU is 8e8 ns over 16000 requests, which gives 50 us.
        const double requests = double(state.iterations()) * state.threads();
        state.counters["cpu_us"] = (ProcessCpuNanos() - start_) / 1e3 / requests;
    }

  private:
    double start_;
};

void OurRoute(benchmark::State& state, std::size_t route, bool sharedClient) {
    const platform::http::Request request = RequestOf(kRoutes[route]);
    std::optional<Client> own;
    if (!sharedClient) own.emplace([] { return fixture->listener.Dial(); });
    Client& client = sharedClient ? fixture->shared : *own;
    const std::string& expected = WireOf(route).body;
    auto check = [&](const platform::Result<platform::http::Response>& r) {
        if (r.error || r.value.status / 100 != 2 || r.value.body != expected) {
            Fail(state, route, r.error ? r.error.Text() : "unexpected answer");
            return false;
        }
        return true;
    };
    if (!check(client.Do(request))) return;  // this caller's connection, dialled untimed
    CpuCounter cpu(state);
    for (auto _ : state) {
        if (!check(client.Do(request))) break;
    }
    cpu.Report(state);
}

void BeastClient(benchmark::State& state, std::size_t route) {
    const Route& r = kRoutes[route];
    auto dialled = fixture->listener.Dial();
    if (dialled.error) {
        Fail(state, route, dialled.error.Text());
        return;
    }
    platform::http::detail::SocketStream stream(dialled.value);
    bhttp::request<bhttp::string_body> request{bhttp::string_to_verb(r.method), r.target, 11};
    request.set(bhttp::field::host, "localhost");
    request.set(bhttp::field::user_agent, platform::http::kDefaultUserAgent);
    if (*r.body) {
        request.body() = r.body;
        request.prepare_payload();
        request.set(bhttp::field::content_type, "application/json");
    }
    request.set(bhttp::field::accept_encoding, "gzip");
    boost::beast::flat_buffer buffer;
    auto roundTrip = [&] {
        boost::system::error_code ec;
        bhttp::write(stream, request, ec);
        bhttp::response<bhttp::string_body> response;
        if (!ec) bhttp::read(stream, buffer, response, ec);
        if (ec || response.result_int() / 100 != 2) {
            Fail(state, route, ec ? ec.message() : "unexpected answer");
            return false;
        }
        return true;
    };
    if (!roundTrip()) return;
    CpuCounter cpu(state);
    for (auto _ : state) {
        if (!roundTrip()) break;
    }
    cpu.Report(state);
}

void RawPair(benchmark::State& state, std::size_t route) {
    const Wire& wire = WireOf(route);
    // Started after the wire is fetched, so recording is not counted, but before `RawPingPong`
    // creates its socket pair and echo thread, whose cost is therefore part of `cpu_us`.
    CpuCounter cpu(state);
    bench::RawPingPong(state, wire.request, wire.answer);
    cpu.Report(state);
}

using SetupFn = void (*)(const benchmark::State&);

// A set-up function receives nothing but the state, so route and mode have to be template
// arguments, with one instantiation per combination. The inner index is the `Tracing` value.
template <std::size_t RouteIndex>
constexpr std::array<SetupFn, 3> kOurServer = {StartOurServer<RouteIndex, kNoTracing>,
                                               StartOurServer<RouteIndex, kEverySpan>,
                                               StartOurServer<RouteIndex, kDefaultSampler>};
constexpr std::array<std::array<SetupFn, 3>, kRoutes.size()> kOurServers = {
    kOurServer<0>, kOurServer<1>, kOurServer<2>};
constexpr std::array<SetupFn, kRoutes.size()> kBeastLoops = {StartBeastLoop<0>, StartBeastLoop<1>,
                                                             StartBeastLoop<2>};

// Gives each benchmark four rows. Real time is used because much of the work happens on server
// threads, which the calling thread's CPU time would miss.
void WithCallers(benchmark::internal::Benchmark* b) {
    b->Threads(1)->Threads(4)->Threads(16)->Threads(64)->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
    defaultSampler = platform::trace::DefaultSampler();
    platform::trace::RegisterExporter(std::make_shared<DiscardingExporter>());
    if (const platform::Error& err = TheApi().registered) {
        std::fprintf(stderr, "cannot register the API routes: %s\n", err.Text().c_str());
        return 1;
    }
    // Every row compares against these answers: without one there is nothing to measure.
    for (std::size_t route = 0; route < kRoutes.size(); ++route) {
        if (WireOf(route).answer.empty()) {
            std::fprintf(stderr, "no answer recorded for %s\n", kRoutes[route].name);
            return 1;
        }
    }
    for (std::size_t route = 0; route < kRoutes.size(); ++route) {
        const std::string name = kRoutes[route].name;
        for (int mode = kNoTracing; mode <= kDefaultSampler; ++mode) {
            for (bool shared : {false, true}) {
                WithCallers(
                    benchmark::RegisterBenchmark((name + "/" + kTracingNames[mode] +
                                                  (shared ? "/shared-client" : "/own-client"))
                                                     .c_str(),
                                                 OurRoute, route, shared)
                        ->Setup(kOurServers[route][mode])
                        ->Teardown(Stop));
            }
        }
        WithCallers(benchmark::RegisterBenchmark((name + "/BeastLoop").c_str(), BeastClient, route)
                        ->Setup(kBeastLoops[route])
                        ->Teardown(Stop));
        WithCallers(benchmark::RegisterBenchmark((name + "/RawPair").c_str(), RawPair, route));
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return RunFailures().Report() ? 1 : 0;
}
