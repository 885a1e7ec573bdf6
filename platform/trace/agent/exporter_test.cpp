#include "platform/trace/agent/exporter.h"

#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/trace/agent/span_collector.grpc.pb.h"

namespace {

namespace agent = platform::trace::agent;
namespace wire = platform::trace::agent::wire;
using platform::trace::SpanData;

constexpr auto kPatience = std::chrono::seconds(30);

// An agent of our protocol on a loopback port chosen by the system.
class Collector final : public wire::SpanCollector::Service {
  public:
    enum class Mode {
        kAccept,
        kHold,  // takes calls but answers none until it is destroyed
        kFail,  // answers every call with an error
    };

    explicit Collector(Mode mode = Mode::kAccept) : mode_(mode) {
        grpc::ServerBuilder builder;
        builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
        builder.RegisterService(this);
        server_ = builder.BuildAndStart();
    }
    ~Collector() override {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
        server_->Shutdown();
    }

    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    grpc::Status Export(grpc::ServerContext*, const wire::ExportRequest* request,
                        wire::ExportResponse*) override {
        std::unique_lock lock(mutex_);
        requests_.push_back(*request);
        arrivals_.push_back(std::chrono::steady_clock::now());
        changed_.notify_all();
        if (mode_ == Mode::kHold) changed_.wait(lock, [&] { return released_; });
        if (mode_ == Mode::kFail) return {grpc::StatusCode::UNAVAILABLE, "overloaded"};
        return grpc::Status::OK;
    }

    // The requests received once they hold `spans` spans in all, or as they stand.
    std::vector<wire::ExportRequest> waitForSpans(int spans) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, kPatience, [&] {
            int n = 0;
            for (const auto& r : requests_) n += r.spans_size();
            return n >= spans;
        });
        return requests_;
    }

    std::vector<std::chrono::steady_clock::time_point> arrivals() {
        std::lock_guard lock(mutex_);
        return arrivals_;
    }

  private:
    const Mode mode_;
    int port_ = 0;
    std::unique_ptr<grpc::Server> server_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<wire::ExportRequest> requests_;
    std::vector<std::chrono::steady_clock::time_point> arrivals_;
    bool released_ = false;
};

// A loopback port that refuses connections: bound, never listening, so no
// other process can take it while the test runs.
class RefusingPort {
  public:
    RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), size) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
            ADD_FAILURE() << "cannot bind a loopback socket";
        }
        port_ = ntohs(addr.sin_port);
    }
    ~RefusingPort() {
        if (fd_ >= 0) ::close(fd_);
    }

    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  private:
    int fd_;
    int port_ = 0;
};

SpanData span(std::string name, std::uint8_t seed) {
    SpanData s;
    s.name = std::move(name);
    for (std::size_t i = 0; i < s.traceID.size(); ++i) s.traceID[i] = seed + i;
    for (std::size_t i = 0; i < s.spanID.size(); ++i) s.spanID[i] = 0xa0 + seed + i;
    s.startTime =
        std::chrono::system_clock::time_point(std::chrono::nanoseconds(1'700'000'000'123'456'789));
    s.endTime = s.startTime + std::chrono::milliseconds(3);
    return s;
}

std::string bytes(const auto& id) {
    return std::string(reinterpret_cast<const char*>(id.data()), id.size());
}

std::shared_ptr<platform::trace::Exporter> create(std::vector<agent::Option> options) {
    auto [exporter, error] = agent::NewExporter(options);
    EXPECT_FALSE(error) << error.text();
    return exporter;
}

TEST(AgentExporter, SpansArriveWithTheServiceName) {
    Collector collector;
    auto exporter = create(
        {agent::Insecure{}, agent::ServiceName{"orders"}, agent::Address{collector.address()}});
    ASSERT_TRUE(exporter);

    SpanData root = span("/v1.0/state/key", 1);
    root.attributes = {{"b", "2"}, {"a", "1"}};
    root.status = {13, "HTTP/1.1 500 Internal Server Error\r\n\r\n"};
    SpanData child = span("/v1.0/actors/a/b", 2);
    child.parentSpanID = {9, 8, 7, 6, 5, 4, 3, 2};
    child.hasRemoteParent = true;
    exporter->exportSpan(root);
    exporter->exportSpan(child);

    const auto requests = collector.waitForSpans(2);
    std::vector<wire::Span> received;
    for (const auto& request : requests) {
        EXPECT_EQ(request.service_name(), "orders");
        received.insert(received.end(), request.spans().begin(), request.spans().end());
    }
    ASSERT_EQ(received.size(), 2u);

    const wire::Span& r = received[0];
    EXPECT_EQ(r.name(), "/v1.0/state/key");
    EXPECT_EQ(r.trace_id(), bytes(root.traceID));
    EXPECT_EQ(r.span_id(), bytes(root.spanID));
    EXPECT_EQ(r.parent_span_id(), std::string(8, '\0'));
    EXPECT_FALSE(r.has_remote_parent());
    EXPECT_EQ(r.start_time_unix_nanos(), 1'700'000'000'123'456'789);
    EXPECT_EQ(r.end_time_unix_nanos(), 1'700'000'000'126'456'789);
    ASSERT_EQ(r.attributes_size(), 2);
    EXPECT_EQ(r.attributes(0).key(), "b");
    EXPECT_EQ(r.attributes(0).value(), "2");
    EXPECT_EQ(r.attributes(1).key(), "a");
    EXPECT_EQ(r.attributes(1).value(), "1");
    EXPECT_EQ(r.status_code(), 13);
    EXPECT_EQ(r.status_message(), "HTTP/1.1 500 Internal Server Error\r\n\r\n");

    const wire::Span& c = received[1];
    EXPECT_EQ(c.name(), "/v1.0/actors/a/b");
    EXPECT_EQ(c.parent_span_id(), bytes(child.parentSpanID));
    EXPECT_TRUE(c.has_remote_parent());
    EXPECT_EQ(c.attributes_size(), 0);
    EXPECT_EQ(c.status_code(), 0);
}

// Well below the time a call may take (10 s) and the longest wait after failures.
constexpr auto kPrompt = std::chrono::seconds(5);

TEST(AgentExporter, RefusedConnectionNeitherBlocksNorFails) {
    RefusingPort agentPort;
    const auto started = std::chrono::steady_clock::now();
    auto exporter = create(
        {agent::Insecure{}, agent::ServiceName{"orders"}, agent::Address{agentPort.address()}});
    ASSERT_TRUE(exporter);
    // Far more than the queue holds: the oldest are dropped, nothing waits.
    const SpanData s = span("lost", 3);
    for (int i = 0; i < 10000; ++i) exporter->exportSpan(s);
    exporter.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, kPrompt);
}

TEST(AgentExporter, CallInFlightIsCancelledWhenTheExporterEnds) {
    Collector agentThatHolds(Collector::Mode::kHold);
    auto exporter = create({agent::Insecure{}, agent::Address{agentThatHolds.address()}});
    ASSERT_TRUE(exporter);
    exporter->exportSpan(span("held", 4));
    ASSERT_EQ(agentThatHolds.waitForSpans(1).size(), 1u);

    const auto stopping = std::chrono::steady_clock::now();
    exporter.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, kPrompt);
}

TEST(AgentExporter, FailedBatchIsDroppedAndTheNextAttemptWaits) {
    Collector failingAgent(Collector::Mode::kFail);
    auto exporter = create({agent::Insecure{}, agent::Address{failingAgent.address()}});
    ASSERT_TRUE(exporter);
    exporter->exportSpan(span("first", 5));
    ASSERT_EQ(failingAgent.waitForSpans(1).size(), 1u);
    exporter->exportSpan(span("second", 6));

    const auto requests = failingAgent.waitForSpans(2);
    ASSERT_EQ(requests.size(), 2u);
    ASSERT_EQ(requests[1].spans_size(), 1);
    EXPECT_EQ(requests[1].spans(0).name(), "second");
    const auto arrivals = failingAgent.arrivals();
    EXPECT_GE(arrivals[1] - arrivals[0], std::chrono::seconds(1));
}

TEST(AgentExporter, OnlyHostAndPortAreAccepted) {
    struct Case {
        std::vector<agent::Option> options;
        bool valid;
    };
    const Case cases[] = {
        {{}, true},
        {{agent::Address{""}}, true},
        {{agent::Address{"localhost:55678"}}, true},
        {{agent::Insecure{}, agent::Address{"127.0.0.1:1"}}, true},
        {{agent::Address{"[::1]:65535"}}, true},
        {{agent::Address{"localhost"}}, false},
        {{agent::Address{":80"}}, false},
        {{agent::Address{"localhost:"}}, false},
        {{agent::Address{"localhost:0"}}, false},
        {{agent::Address{"localhost:65536"}}, false},
        {{agent::Address{"localhost:8x"}}, false},
        {{agent::Address{"localhost:+80"}}, false},
        {{agent::Address{"a b:80"}}, false},
        {{agent::Address{"::1:80"}}, false},
        {{agent::Address{"[::1]"}}, false},
        {{agent::Address{"[]:80"}}, false},
        {{agent::Address{"dns:///localhost:80"}}, false},
        {{agent::Address{"unix:/tmp/agent.sock"}}, false},
        {{agent::Address{"localhost:1/path"}}, false},
        // A later address replaces an earlier one.
        {{agent::Address{"bad"}, agent::Address{"localhost:1"}}, true},
        {{agent::Address{"localhost:1"}, agent::Address{"bad"}}, false},
    };
    for (const auto& c : cases) {
        auto [exporter, error] = agent::NewExporter(c.options);
        const std::string address =
            c.options.empty() ? "" : std::get<agent::Address>(c.options.back()).hostPort;
        EXPECT_EQ(!error, c.valid) << address << ": " << error.text();
        EXPECT_EQ(exporter != nullptr, c.valid) << address;
    }
    EXPECT_EQ(agent::NewExporter({agent::Address{"localhost"}}).error.text(),
              "invalid agent address \"localhost\": want host:port");
}

}  // namespace
