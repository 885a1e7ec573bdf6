#include "platform/trace/agent/exporter.h"

#include <arpa/inet.h>
#include <google/protobuf/io/coded_stream.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/trace/agent/test_agent.h"

namespace {

namespace agent = platform::trace::agent;
namespace commonpb = opencensus::proto::agent::common::v1;
namespace tracepb = opencensus::proto::trace::v1;
using agent::testagent::TestAgent;
using platform::trace::SpanData;
using Clock = std::chrono::steady_clock;

constexpr auto kPatience = std::chrono::seconds(30);
// Well below the longest wait after failures (30 s).
constexpr auto kPrompt = std::chrono::seconds(5);
constexpr std::size_t kMiB = std::size_t{1} << 20;

// gRPC stays initialised from the first test to the end: otherwise the last
// gRPC object of each test shuts the whole library down, which now and then
// waits ten seconds for a poll of one of its own threads.
[[maybe_unused]] const int kGrpcKeptUp = (grpc_init(), 0);

// A loopback port that refuses connections: bound, never listening, so no
// other process can take it while the test holds it.
class RefusingPort {
  public:
    RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof addr;
        // So that an agent may listen here once the port is released, even
        // while a connection that RefuseOneConnection closed lingers.
        const int reuse = 1;
        if (fd_ < 0 || ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 ||
            ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), size) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
            ADD_FAILURE() << "cannot bind a loopback socket";
        }
        port_ = ntohs(addr.sin_port);
    }
    ~RefusingPort() {
        Release();
        if (held_ >= 0) ::close(held_);
    }

    // Takes the next connection to the port and closes it at once, as a port
    // where the agent is not yet up would; false if none comes.
    bool RefuseOneConnection() {
        if (::listen(fd_, 4) != 0) return false;
        pollfd waiting{fd_, POLLIN, 0};
        if (::poll(&waiting, 1, 30'000) != 1) return false;
        const int connection = ::accept(fd_, nullptr, nullptr);
        if (connection < 0) return false;
        ::close(connection);
        return true;
    }
    // Takes the next connection to the port and keeps it open, never saying
    // a word on it, until destroyed: a port that takes connections and never
    // speaks. False if none comes.
    bool HoldOneConnection() {
        if (::listen(fd_, 4) != 0) return false;
        pollfd waiting{fd_, POLLIN, 0};
        if (::poll(&waiting, 1, 30'000) != 1) return false;
        held_ = ::accept(fd_, nullptr, nullptr);
        return held_ >= 0;
    }
    // Frees the port for an agent to listen on; a held connection stays.
    void Release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int Port() const { return port_; }
    std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  private:
    int fd_;
    int held_ = -1;
    // Kept after release, so Address still names the port on which an agent is then started.
    int port_ = 0;
};

SpanData MakeSpan(std::string name, std::uint8_t seed) {
    SpanData s;
    s.name = std::move(name);
    for (std::size_t i = 0; i < s.traceID.size(); ++i) s.traceID[i] = seed + i;
    for (std::size_t i = 0; i < s.spanID.size(); ++i) s.spanID[i] = 0xa0 + seed + i;
    s.startTime =
        std::chrono::system_clock::time_point(std::chrono::nanoseconds(1'700'000'000'123'456'789));
    s.endTime = s.startTime + std::chrono::milliseconds(3);
    return s;
}

// What a message of this size takes in a request as an element of a repeated field.
std::size_t FieldBytes(std::size_t messageBytes) {
    return 1 + google::protobuf::io::CodedOutputStream::VarintSize64(messageBytes) + messageBytes;
}

std::string Bytes(const auto& id) {
    return std::string(reinterpret_cast<const char*>(id.data()), id.size());
}

std::shared_ptr<platform::trace::Exporter> Create(const std::string& address,
                                                  std::string serviceName = "orders") {
    auto [exporter, error] = agent::NewExporter(
        {agent::Insecure{}, agent::ServiceName{std::move(serviceName)}, agent::Address{address}});
    EXPECT_FALSE(error) << error.Text();
    return exporter;
}

// An exporter for `agent`; null if the agent could not listen.
std::shared_ptr<platform::trace::Exporter> Create(const TestAgent& agent) {
    EXPECT_TRUE(agent.Listening());
    return agent.Listening() ? Create(agent.Address()) : nullptr;
}

std::string StringAttribute(const tracepb::Span& s, const std::string& key) {
    const auto& map = s.attributes().attribute_map();
    const auto it = map.find(key);
    if (it == map.end()) return "<absent>";
    EXPECT_EQ(it->second.value_case(), tracepb::AttributeValue::kStringValue) << key;
    return it->second.string_value().value();
}

bool HasSpanNamed(const std::vector<TestAgent::Received>& received, const std::string& name) {
    for (const auto& s : TestAgent::Spans(received)) {
        if (s.name().value() == name) return true;
    }
    return false;
}

// Every span the exporter was given is delivered, held or counted as dropped.
void ExpectAccounted(const platform::trace::Exporter& exporter, std::uint64_t ended) {
    const agent::QueueState q = agent::QueueOf(exporter);
    EXPECT_EQ(q.spans, q.queuedSpans + q.unconfirmedSpans);
    EXPECT_EQ(q.dropped, q.droppedQueueFull + q.droppedTooLarge + q.droppedAtStop);
    EXPECT_EQ(q.delivered + q.spans + q.dropped, ended)
        << "delivered " << q.delivered << ", held " << q.spans << ", dropped " << q.dropped;
}

// What QueueOf says once `done` holds for it, or at the deadline as it stands.
agent::QueueState WaitForQueue(const platform::trace::Exporter& exporter,
                               const std::function<bool(const agent::QueueState&)>& done,
                               Clock::duration patience) {
    const auto deadline = Clock::now() + patience;
    for (;;) {
        const agent::QueueState state = agent::QueueOf(exporter);
        if (done(state) || Clock::now() >= deadline) return state;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Once nothing is held: every span delivered or dropped.
agent::QueueState WaitUntilNothingHeld(const platform::trace::Exporter& exporter) {
    return WaitForQueue(
        exporter, [](const agent::QueueState& q) { return q.spans == 0; }, kPatience);
}

// The numbers of the spans named prefix + number, in the order each first
// arrived; a span may come again after a break.
std::vector<std::size_t> FirstArrivals(const std::vector<TestAgent::Received>& received,
                                       const std::string& prefix) {
    std::vector<std::size_t> numbers;
    std::set<std::size_t> seen;
    for (const auto& s : TestAgent::Spans(received)) {
        const std::string& name = s.name().value();
        if (name.rfind(prefix, 0) != 0) continue;
        const std::size_t number = std::stoul(name.substr(prefix.size()));
        if (seen.insert(number).second) numbers.push_back(number);
    }
    return numbers;
}

std::vector<std::size_t> FirstNumbers(std::size_t count) {
    std::vector<std::size_t> numbers(count);
    std::iota(numbers.begin(), numbers.end(), 0);
    return numbers;
}

TEST(AgentExporter, SpansArriveInTheAgentsProtocolWithTheNodeFirst) {
    TestAgent agent;
    const auto before = std::chrono::system_clock::now();
    auto exporter = Create(agent);
    ASSERT_TRUE(exporter);

    SpanData root = MakeSpan("/v1.0/state/key", 1);
    root.attributes = {{"b", "2"}, {"a", "1"}, {"b", "3"}};
    root.status = {13, "HTTP/1.1 500 Internal Server Error\r\n\r\n"};
    SpanData child = MakeSpan("/v1.0/actors/a/b", 2);
    child.parentSpanID = {9, 8, 7, 6, 5, 4, 3, 2};
    child.hasRemoteParent = true;
    child.status = {3, "bad"};
    exporter->ExportSpan(root);
    exporter->ExportSpan(child);

    auto received = agent.WaitForSpans(2, kPatience);
    ASSERT_EQ(TestAgent::SpanCount(received), 2);
    const commonpb::Node& node = received.front().request.node();
    EXPECT_EQ(received.front().stream, 1);
    EXPECT_EQ(node.service_info().name(), "orders");
    EXPECT_EQ(node.identifier().pid(), static_cast<std::uint32_t>(::getpid()));
    EXPECT_FALSE(node.identifier().host_name().empty());
    EXPECT_GT(node.identifier().start_timestamp().seconds(), 0);
    EXPECT_LE(node.identifier().start_timestamp().seconds(),
              std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());
    EXPECT_EQ(node.library_info().language(), commonpb::LibraryInfo::CPP);
    EXPECT_FALSE(node.library_info().exporter_version().empty());

    const auto spans = TestAgent::Spans(received);
    const tracepb::Span& r = spans[0];
    EXPECT_EQ(r.trace_id(), Bytes(root.traceID));
    EXPECT_EQ(r.span_id(), Bytes(root.spanID));
    EXPECT_EQ(r.parent_span_id(), "");
    EXPECT_FALSE(r.has_same_process_as_parent_span());
    EXPECT_EQ(r.name().value(), "/v1.0/state/key");
    EXPECT_EQ(r.name().truncated_byte_count(), 0);
    EXPECT_EQ(r.kind(), tracepb::Span::SPAN_KIND_UNSPECIFIED);
    EXPECT_EQ(r.start_time().seconds(), 1'700'000'000);
    EXPECT_EQ(r.start_time().nanos(), 123'456'789);
    EXPECT_EQ(r.end_time().seconds(), 1'700'000'000);
    EXPECT_EQ(r.end_time().nanos(), 126'456'789);
    EXPECT_EQ(r.attributes().attribute_map().size(), 2u);
    EXPECT_EQ(StringAttribute(r, "a"), "1");
    EXPECT_EQ(StringAttribute(r, "b"), "3");
    EXPECT_EQ(r.status().code(), 13);
    EXPECT_EQ(r.status().message(), "HTTP/1.1 500 Internal Server Error\r\n\r\n");

    const tracepb::Span& c = spans[1];
    EXPECT_EQ(c.trace_id(), Bytes(child.traceID));
    EXPECT_EQ(c.parent_span_id(), Bytes(child.parentSpanID));
    ASSERT_TRUE(c.has_same_process_as_parent_span());
    EXPECT_FALSE(c.same_process_as_parent_span().value());
    EXPECT_EQ(c.name().value(), "/v1.0/actors/a/b");
    EXPECT_TRUE(c.attributes().attribute_map().empty());
    EXPECT_EQ(c.status().code(), 3);
    EXPECT_EQ(c.status().message(), "bad");

    // A later request of the same stream means the same node.
    exporter->ExportSpan(MakeSpan("/v1.0/later", 3));
    received = agent.WaitForSpans(3, kPatience);
    ASSERT_EQ(TestAgent::SpanCount(received), 3);
    EXPECT_EQ(received.back().stream, 1);
    EXPECT_FALSE(received.back().request.has_node());
    EXPECT_EQ(received.back().request.spans(0).name().value(), "/v1.0/later");
    EXPECT_TRUE(agent.OtherMethodsCalled().empty());
}

// An agent refuses a whole request for one text that is not UTF-8.
TEST(AgentExporter, TextsThatAreNotUTF8ArriveWithReplacementCharacters) {
    TestAgent agent;
    ASSERT_TRUE(agent.Listening());
    auto exporter = Create(agent.Address(), "svc\xff");
    ASSERT_TRUE(exporter);
    SpanData s = MakeSpan("/v1.0/\xc3", 4);
    s.attributes = {{"data",
                     "a\xff\xfe"
                     "b\xed\xa0\x80"
                     "\xe2\x82\xac"},
                    {"k\x80", "v"}};
    s.status = {13, "\xf4\x90\x80\x80!"};
    exporter->ExportSpan(s);
    exporter->ExportSpan(MakeSpan("/v1.0/plain", 5));

    const auto received = agent.WaitForSpans(2, kPatience);
    ASSERT_EQ(TestAgent::SpanCount(received), 2);
    const std::string r = "\xef\xbf\xbd";  // U+FFFD
    EXPECT_EQ(received.front().request.node().service_info().name(), "svc" + r);
    const auto spans = TestAgent::Spans(received);
    EXPECT_EQ(spans[0].name().value(), "/v1.0/" + r);
    EXPECT_EQ(StringAttribute(spans[0], "data"), "a" + r + r + "b" + r + r + r + "\xe2\x82\xac");
    EXPECT_EQ(StringAttribute(spans[0], "k" + r), "v");
    EXPECT_EQ(spans[0].status().message(), r + r + r + r + "!");
    EXPECT_EQ(spans[1].name().value(), "/v1.0/plain");
}

TEST(AgentExporter, OversizedTextsAreCutAndBatchesSplitToWhatAnAgentAccepts) {
    TestAgent agent;  // accepts 4 MiB a message, as agents do by default
    auto exporter = Create(agent);
    ASSERT_TRUE(exporter);

    SpanData huge = MakeSpan("/v1.0/huge", 6);
    huge.status = {13, std::string(6 * kMiB, 'm')};
    // Two-byte characters, so that a cut in the middle of one would show; more
    // than a request holds, so that only a part of it is ever converted.
    std::string accented;
    for (std::size_t i = 0; i < 2 * kMiB + 1; ++i) accented += "\xc3\xa9";
    huge.attributes = {{"data", accented}, {"small", "kept"}};
    exporter->ExportSpan(huge);
    // A name that no cut makes fit: dropped, and counted so.
    exporter->ExportSpan(MakeSpan(std::string(5 * kMiB, 'n'), 8));
    constexpr int kLarge = 12;
    for (int i = 0; i < kLarge; ++i) {
        SpanData large = MakeSpan("/v1.0/large" + std::to_string(i), 7);
        large.attributes = {{"data", std::string(kMiB, 'd')}};
        exporter->ExportSpan(large);
    }

    const auto received = agent.WaitForSpans(1 + kLarge, kPatience);
    ASSERT_EQ(TestAgent::SpanCount(received), 1 + kLarge);
    EXPECT_GE(received.size(), 4u);  // 12 MiB cannot go in fewer requests
    for (const auto& r : received) EXPECT_LE(r.request.ByteSizeLong(), 4 * kMiB);

    const auto spans = TestAgent::Spans(received);
    const tracepb::Span& cut = spans[0];
    EXPECT_EQ(cut.name().value(), "/v1.0/huge");
    EXPECT_EQ(cut.status().code(), 13);
    EXPECT_LT(cut.status().message().size(), 4 * kMiB);
    EXPECT_GT(cut.status().message().size(), kMiB);
    EXPECT_EQ(cut.status().message(), std::string(cut.status().message().size(), 'm'));
    const auto& data = cut.attributes().attribute_map().at("data").string_value();
    EXPECT_GT(data.truncated_byte_count(), 0);
    EXPECT_EQ(data.value().size() + static_cast<std::size_t>(data.truncated_byte_count()),
              accented.size());
    EXPECT_EQ(data.value(), accented.substr(0, data.value().size()));  // whole characters
    EXPECT_EQ(data.value().size() % 2, 0u);
    EXPECT_EQ(StringAttribute(cut, "small"), "kept");

    for (int i = 0; i < kLarge; ++i) {
        const tracepb::Span& s = spans[1 + i];
        EXPECT_EQ(s.name().value(), "/v1.0/large" + std::to_string(i));
        const auto& value = s.attributes().attribute_map().at("data").string_value();
        EXPECT_EQ(value.value().size(), kMiB);
        EXPECT_EQ(value.truncated_byte_count(), 0);
    }
    const agent::QueueState settled = WaitUntilNothingHeld(*exporter);
    EXPECT_EQ(settled.delivered, std::uint64_t{1 + kLarge});
    EXPECT_EQ(settled.droppedTooLarge, 1u);
    ExpectAccounted(*exporter, 2 + kLarge);
}

// The first request of a stream carries the node beside spans: the spans in
// it leave room for the node, or the request would pass what an agent accepts
// and be refused whole.
TEST(AgentExporter, FirstRequestOfAStreamLeavesRoomForTheNode) {
    RefusingPort port;  // so that every span is queued when the stream opens
    // A node of more than 64 KiB, and spans of 4 MiB less 32 KiB: together
    // more than a request may hold.
    const std::string serviceName(64 * 1024, 's');
    auto exporter = Create(port.Address(), serviceName);
    ASSERT_TRUE(exporter);
    constexpr int kSpans = 4;
    for (int i = 0; i < kSpans; ++i) {
        SpanData s = MakeSpan("/v1.0/fill" + std::to_string(i), 14);
        s.attributes = {{"data", std::string(kMiB - 8 * 1024 - 100, 'f')}};
        exporter->ExportSpan(s);
    }
    ASSERT_EQ(agent::QueueOf(*exporter).spans, std::size_t{kSpans});

    port.Release();
    TestAgent agent(port.Address());
    ASSERT_TRUE(agent.Listening());
    const auto received = agent.WaitForSpans(kSpans, kPatience);
    ASSERT_EQ(TestAgent::SpanCount(received), kSpans);
    EXPECT_EQ(received.front().request.node().service_info().name(), serviceName);
    EXPECT_GE(received.size(), 2u);
    for (const auto& r : received) EXPECT_LE(r.request.ByteSizeLong(), 4 * kMiB);
    // The sizes are as meant: the spans alone fit in a request, not beside the node.
    std::size_t spansBytes = 0;
    for (const auto& s : TestAgent::Spans(received)) spansBytes += FieldBytes(s.ByteSizeLong());
    const std::size_t nodeBytes = FieldBytes(received.front().request.node().ByteSizeLong());
    EXPECT_GT(spansBytes, 4 * kMiB - nodeBytes);
    EXPECT_LE(spansBytes, 4 * kMiB);
}

// Ends a span named prefix + number every `tick` (100 ms unless given) on a
// thread of its own, as a busy service would, and keeps when each ended.
class SpanTicker {
  public:
    SpanTicker(platform::trace::Exporter& exporter, std::string prefix,
               Clock::duration tick = std::chrono::milliseconds(100))
        : exporter_(exporter),
          prefix_(std::move(prefix)),
          tick_(tick),
          thread_([this] { Run(); }) {}
    ~SpanTicker() { Stop(); }

    void Stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        stopped_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    std::string Name(std::size_t number) const { return prefix_ + std::to_string(number); }
    std::size_t NumberOf(const std::string& name) const {
        return std::stoul(name.substr(prefix_.size()));
    }
    std::size_t Ended() {
        std::lock_guard lock(mutex_);
        return ended_.size();
    }
    // The numbers of the spans ended at or after `from`, oldest first.
    std::vector<std::size_t> EndedSince(Clock::time_point from) {
        std::lock_guard lock(mutex_);
        std::vector<std::size_t> numbers;
        for (std::size_t i = 0; i < ended_.size(); ++i) {
            if (ended_[i] >= from) numbers.push_back(i);
        }
        return numbers;
    }

  private:
    void Run() {
        const auto start = Clock::now();
        std::unique_lock lock(mutex_);
        for (std::size_t i = 0;; ++i) {
            if (stopped_.wait_until(lock, start + i * tick_, [&] { return stopping_; })) return;
            ended_.push_back(Clock::now());
            lock.unlock();
            exporter_.ExportSpan(MakeSpan(Name(i), 30));
            lock.lock();
        }
    }

    platform::trace::Exporter& exporter_;
    const std::string prefix_;
    const Clock::duration tick_;
    std::mutex mutex_;
    std::condition_variable stopped_;
    bool stopping_ = false;                 // guarded by mutex_
    std::vector<Clock::time_point> ended_;  // guarded by mutex_, by number
    std::thread thread_;
};

// How long an agent that is away stays away, and how long spans go on ending
// once it is back.
constexpr auto kAway = std::chrono::seconds(3);
constexpr auto kBack = std::chrono::seconds(3);

// Checks what `agent`, accepting connections from `returned` on, received of
// `ticker`'s spans (stopped by now): the first within 2 s, and every span ended
// from 1 s after its return, in the order they ended.
void ExpectPromptReturn(SpanTicker& ticker, TestAgent& agent, Clock::time_point returned) {
    const std::vector<std::size_t> due = ticker.EndedSince(returned + std::chrono::seconds(1));
    ASSERT_FALSE(due.empty());
    const auto hasAllDue = [&](const std::vector<TestAgent::Received>& received) {
        return std::all_of(due.begin(), due.end(), [&](std::size_t number) {
            return HasSpanNamed(received, ticker.Name(number));
        });
    };
    const auto received = agent.WaitFor(hasAllDue, kPatience);
    ASSERT_FALSE(received.empty());
    EXPECT_LE(received.front().at - returned, std::chrono::seconds(2));
    EXPECT_TRUE(received.front().request.has_node());
    for (std::size_t number : due) {
        EXPECT_TRUE(HasSpanNamed(received, ticker.Name(number))) << ticker.Name(number);
    }
    std::vector<std::size_t> numbers;
    for (const auto& s : TestAgent::Spans(received)) {
        numbers.push_back(ticker.NumberOf(s.name().value()));
    }
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
}

// gRPC's own connection attempts, not the exporter's waits, find an agent
// that starts late, and what ended meanwhile was kept for it.
TEST(AgentExporter, AgentThatStartsLateReceivesTheSpansPromptly) {
    RefusingPort port;
    auto exporter = Create(port.Address());
    ASSERT_TRUE(exporter);
    SpanTicker ticker(*exporter, "/v1.0/tick");
    std::this_thread::sleep_for(kAway);  // the agent is not there yet

    port.Release();
    TestAgent agent(port.Address());
    ASSERT_TRUE(agent.Listening());
    const auto returned = Clock::now();
    std::this_thread::sleep_until(returned + kBack);
    ticker.Stop();
    ExpectPromptReturn(ticker, agent, returned);
    // No stream opened before the agent started: nothing was lost.
    const std::vector<std::size_t> all = ticker.EndedSince(Clock::time_point{});
    const auto received = agent.WaitFor([](const auto&) { return true; }, {});
    EXPECT_EQ(TestAgent::SpanCount(received), static_cast<int>(all.size()));
    EXPECT_EQ(WaitUntilNothingHeld(*exporter).delivered, all.size());
    ExpectAccounted(*exporter, all.size());
}

// The same for an agent that goes away and comes back.
TEST(AgentExporter, RestartedAgentReceivesTheSpansPromptlyAfterItsReturn) {
    auto first = std::make_unique<TestAgent>();
    ASSERT_TRUE(first->Listening());
    const std::string address = first->Address();
    auto exporter = Create(address);
    ASSERT_TRUE(exporter);
    SpanTicker ticker(*exporter, "/v1.0/tick");
    ASSERT_EQ(TestAgent::SpanCount(first->WaitForSpans(5, kPatience)), 5);

    first->Stop();
    const auto stopped = Clock::now();
    const auto before = first->WaitFor([](const auto&) { return true; }, {});
    first.reset();
    std::this_thread::sleep_until(stopped + kAway);  // the agent is away

    TestAgent second(address);
    ASSERT_TRUE(second.Listening());
    const auto returned = Clock::now();
    std::this_thread::sleep_until(returned + kBack);
    ticker.Stop();
    ExpectPromptReturn(ticker, second, returned);
    // Only what was written within the confirmation window before the break
    // may come again (what arrived a little before that was written before it).
    const auto after = second.WaitFor([](const auto&) { return true; }, {});
    for (const auto& r : before) {
        if (r.at >= stopped - agent::kConfirmWindow - std::chrono::milliseconds(500)) continue;
        for (const auto& s : r.request.spans()) {
            EXPECT_FALSE(HasSpanNamed(after, s.name().value())) << s.name().value();
        }
    }
    // The rest is held, or came on once in all.
    std::vector<TestAgent::Received> both = before;
    both.insert(both.end(), after.begin(), after.end());
    EXPECT_EQ(FirstArrivals(both, "/v1.0/tick"), FirstNumbers(ticker.Ended()));
    const agent::QueueState settled = WaitUntilNothingHeld(*exporter);
    EXPECT_EQ(settled.delivered, ticker.Ended());
    ExpectAccounted(*exporter, ticker.Ended());
}

// A connection the agent's port takes and closes before the handshake opens
// no stream, so the span queued before it is still there for the agent.
TEST(AgentExporter, ConnectionClosedBeforeTheHandshakeKeepsTheQueuedSpans) {
    RefusingPort port;
    auto exporter = Create(port.Address());
    ASSERT_TRUE(exporter);
    exporter->ExportSpan(MakeSpan("/v1.0/queued", 8));
    ASSERT_TRUE(port.RefuseOneConnection());

    port.Release();
    TestAgent agent(port.Address());
    ASSERT_TRUE(agent.Listening());
    const auto received = agent.WaitForSpans(1, kPatience);
    ASSERT_EQ(TestAgent::SpanCount(received), 1);
    EXPECT_EQ(received.front().request.spans(0).name().value(), "/v1.0/queued");
    EXPECT_EQ(received.front().request.node().service_info().name(), "orders");
}

// While no agent is reachable the queue fills; then new spans are dropped and
// counted, and the queued ones go out oldest first once the agent is there.
TEST(AgentExporter, FullQueueDropsNewSpansAndSendsTheOldestOnReturn) {
    RefusingPort port;
    auto exporter = Create(port.Address());
    ASSERT_TRUE(exporter);
    constexpr std::size_t kHeld = 4096, kEnded = 5000;
    for (std::size_t i = 0; i < kEnded; ++i) {
        exporter->ExportSpan(MakeSpan("/v1.0/q" + std::to_string(i), 15));
    }
    const agent::QueueState queued = agent::QueueOf(*exporter);
    EXPECT_EQ(queued.spans, kHeld);
    EXPECT_EQ(queued.queuedSpans, kHeld);
    EXPECT_EQ(queued.droppedQueueFull, kEnded - kHeld);
    ExpectAccounted(*exporter, kEnded);

    port.Release();
    TestAgent agent(port.Address());
    ASSERT_TRUE(agent.Listening());
    const auto spans = TestAgent::Spans(agent.WaitForSpans(kHeld, kPatience));
    ASSERT_EQ(spans.size(), kHeld);
    std::size_t inPlace = 0;
    while (inPlace < kHeld &&
           spans[inPlace].name().value() == "/v1.0/q" + std::to_string(inPlace)) {
        ++inPlace;
    }
    EXPECT_EQ(inPlace, kHeld) << "span " << inPlace << " is " << spans[inPlace].name().value();
    EXPECT_EQ(WaitUntilNothingHeld(*exporter).delivered, kHeld);
    ExpectAccounted(*exporter, kEnded);
}

// With no agent, spans far larger than usual (a status message holding a
// whole answer) fill the queue up to its byte bound and no further.
TEST(AgentExporter, QueueHoldsNoMoreBytesThanItsLimit) {
    struct Case {
        std::vector<agent::Option> limit;
        std::size_t bytes;
    };
    const Case cases[] = {
        {{}, agent::kDefaultQueueBytes},
        {{agent::QueueLimit{kMiB}}, kMiB},
    };
    SpanData large = MakeSpan("/v1.0/large", 16);
    large.status = {13, std::string(256 * 1024, 's')};
    constexpr std::uint64_t kEnded = 10000;
    for (const auto& c : cases) {
        RefusingPort port;
        std::vector<agent::Option> options = {agent::Insecure{}, agent::Address{port.Address()}};
        options.insert(options.end(), c.limit.begin(), c.limit.end());
        auto [exporter, error] = agent::NewExporter(options);
        ASSERT_FALSE(error) << error.Text();

        std::size_t most = 0;
        for (std::uint64_t i = 0; i < kEnded; ++i) {
            exporter->ExportSpan(large);
            most = std::max(most, agent::QueueOf(*exporter).bytes);
        }
        const agent::QueueState queued = agent::QueueOf(*exporter);
        EXPECT_LE(most, c.bytes);
        // Full, to within one span.
        ASSERT_GT(queued.spans, 0u);
        EXPECT_GT(queued.bytes + queued.bytes / queued.spans, c.bytes);
        EXPECT_EQ(queued.droppedQueueFull, queued.dropped);
        ExpectAccounted(*exporter, kEnded);
    }
}

// An agent that breaks each stream after its first request has had more
// written to it by then, and spans go on ending meanwhile: none is lost
// without being counted, and what was written comes again, in order, once an
// agent takes it.
TEST(AgentExporter, StreamsBrokenAfterTheirFirstRequestLoseNoSpanUncounted) {
    {
        SCOPED_TRACE("large spans queued before the agent is there");
        // Several requests to a batch, so that a write fails in the middle of one.
        RefusingPort port;
        auto exporter = Create(port.Address());
        ASSERT_TRUE(exporter);
        constexpr std::size_t kSpans = 60;
        for (std::size_t i = 0; i < kSpans; ++i) {
            SpanData s = MakeSpan("/v1.0/large" + std::to_string(i), 17);
            s.attributes = {{"data", std::string(200 * 1024, 'b')}};
            exporter->ExportSpan(s);
        }
        ASSERT_EQ(agent::QueueOf(*exporter).queuedSpans, kSpans);

        port.Release();
        TestAgent agent(port.Address(), TestAgent::Mode::kBreak);
        ASSERT_TRUE(agent.Listening());
        ASSERT_TRUE(agent.WaitForStreams(2, kPatience));
        agent.SetMode(TestAgent::Mode::kRead);
        const auto received = agent.WaitFor(
            [&](const auto& r) { return FirstArrivals(r, "/v1.0/large").size() == kSpans; },
            kPatience);
        EXPECT_EQ(FirstArrivals(received, "/v1.0/large"), FirstNumbers(kSpans));
        // One request was read of each broken stream, the second after a
        // wait, naming the node again.
        ASSERT_GE(received.size(), 3u);
        EXPECT_EQ(received[0].stream, 1);
        EXPECT_EQ(received[1].stream, 2);
        EXPECT_EQ(received[2].stream, 3);
        EXPECT_TRUE(received[1].request.has_node());
        EXPECT_GE(received[1].at - received[0].at, std::chrono::milliseconds(900));
        const agent::QueueState settled = WaitUntilNothingHeld(*exporter);
        EXPECT_EQ(settled.delivered, kSpans);
        EXPECT_EQ(settled.dropped, 0u);
        ExpectAccounted(*exporter, kSpans);
    }
    {
        SCOPED_TRACE("2,000 spans a second");
        TestAgent agent("127.0.0.1:0", TestAgent::Mode::kBreak);
        auto exporter = Create(agent);
        ASSERT_TRUE(exporter);
        SpanTicker ticker(*exporter, "/v1.0/fast", std::chrono::microseconds(500));
        ASSERT_TRUE(agent.WaitForStreams(2, kPatience));
        agent.SetMode(TestAgent::Mode::kRead);
        ASSERT_TRUE(agent.WaitForStreams(3, kPatience));
        ticker.Stop();
        const std::size_t ended = ticker.Ended();
        ExpectAccounted(*exporter, ended);
        const agent::QueueState settled = WaitUntilNothingHeld(*exporter);
        ExpectAccounted(*exporter, ended);
        const auto received = agent.WaitFor([](const auto&) { return true; }, {});
        ASSERT_GE(received.size(), 3u);
        EXPECT_EQ(received[1].stream, 2);
        EXPECT_EQ(received[2].stream, 3);
        // Dropped only for a full queue, and none of those arrived; every
        // other span did, in order.
        EXPECT_EQ(settled.dropped, settled.droppedQueueFull);
        const std::vector<std::size_t> arrived = FirstArrivals(received, "/v1.0/fast");
        EXPECT_EQ(arrived.size(), settled.delivered);
        EXPECT_EQ(arrived.size() + settled.dropped, ended);
        EXPECT_TRUE(std::is_sorted(arrived.begin(), arrived.end()));
    }
}

// An agent that refuses every stream as it opens is tried again after waits
// that double, and spans wait for a stream that takes them; the waits start
// over once a stream has carried spans past the confirmation window.
TEST(AgentExporter, RefusingAgentIsTriedAtGrowingWaitsAndLosesNoSpan) {
    TestAgent agent("127.0.0.1:0", TestAgent::Mode::kRefuse);
    auto exporter = Create(agent);
    ASSERT_TRUE(exporter);
    SpanTicker ticker(*exporter, "/v1.0/tick");
    ASSERT_TRUE(agent.WaitForStreams(3, kPatience));
    agent.SetMode(TestAgent::Mode::kRead);  // from the fourth stream on
    // Carried past the window: spans of the fourth stream are delivered.
    ASSERT_GT(WaitForQueue(
                  *exporter, [](const agent::QueueState& q) { return q.delivered > 0; }, kPatience)
                  .delivered,
              0u);
    agent.SetMode(TestAgent::Mode::kRefuse);
    agent.BreakOpenStreams();
    const auto broken = Clock::now();
    ASSERT_TRUE(agent.WaitForStreams(5, kPatience));
    agent.SetMode(TestAgent::Mode::kRead);  // from the sixth stream on
    ASSERT_TRUE(agent.WaitForStreams(6, kPatience));
    ASSERT_FALSE(
        agent.WaitFor([](const auto& r) { return !r.empty() && r.back().stream == 6; }, kPatience)
            .empty());
    ticker.Stop();

    const auto opened = agent.StreamsOpened();
    ASSERT_GE(opened.size(), 6u);
    using std::chrono::milliseconds;
    struct Wait {
        Clock::time_point from, to;
        Clock::duration expected;
    };
    const Wait waits[] = {
        {opened[0], opened[1], std::chrono::seconds(1)},
        {opened[1], opened[2], std::chrono::seconds(2)},
        {opened[2], opened[3], std::chrono::seconds(4)},
        // The fourth stream broke within a tick of `broken`.
        {broken, opened[4], std::chrono::seconds(1)},
        {opened[4], opened[5], std::chrono::seconds(2)},
    };
    for (std::size_t i = 0; i < std::size(waits); ++i) {
        const auto took = waits[i].to - waits[i].from;
        EXPECT_GE(took, waits[i].expected * 9 / 10) << "wait " << i;
        EXPECT_LE(took, waits[i].expected + milliseconds(800)) << "wait " << i;
    }

    const std::size_t ended = ticker.Ended();
    const auto received = agent.WaitFor(
        [&](const auto& r) { return FirstArrivals(r, "/v1.0/tick").size() == ended; }, kPatience);
    EXPECT_EQ(FirstArrivals(received, "/v1.0/tick"), FirstNumbers(ended));
    const agent::QueueState settled = WaitUntilNothingHeld(*exporter);
    EXPECT_EQ(settled.delivered, ended);
    ExpectAccounted(*exporter, ended);
}

// A port that takes the connection and never speaks holds the exporter no
// longer than its time limit for connecting; then it finds the agent that
// took the port meanwhile.
TEST(AgentExporter, PortThatNeverSpeaksDelaysTheAgentAfterItBriefly) {
    RefusingPort port;
    auto exporter = Create(port.Address());
    ASSERT_TRUE(exporter);
    exporter->ExportSpan(MakeSpan("/v1.0/silent", 18));
    ASSERT_TRUE(port.HoldOneConnection());

    port.Release();
    TestAgent agent(port.Address());
    ASSERT_TRUE(agent.Listening());
    const auto up = Clock::now();
    const auto received = agent.WaitForSpans(1, kPatience);
    ASSERT_EQ(TestAgent::SpanCount(received), 1);
    EXPECT_LE(received.front().at - up, std::chrono::seconds(5));
    ExpectAccounted(*exporter, 1);
}

// Spans leaving the queue give their room back: many more spans than a small
// queue holds pass through it, one after another.
TEST(AgentExporter, RoomComesBackOnceSpansLeaveTheQueue) {
    TestAgent agent;
    ASSERT_TRUE(agent.Listening());
    auto [exporter, error] = agent::NewExporter(
        {agent::Insecure{}, agent::Address{agent.Address()}, agent::QueueLimit{64 * 1024}});
    ASSERT_FALSE(error) << error.Text();
    constexpr int kSpans = 300;
    for (int i = 0; i < kSpans; ++i) {
        SpanData s = MakeSpan("/v1.0/room" + std::to_string(i), 19);
        s.attributes = {{"data", std::string(1024, 'r')}};
        exporter->ExportSpan(s);
        ASSERT_EQ(agent::QueueOf(*exporter).dropped, 0u) << "span " << i;
        ASSERT_EQ(TestAgent::SpanCount(agent.WaitForSpans(i + 1, kPrompt)), i + 1);
    }
    const agent::QueueState settled = WaitUntilNothingHeld(*exporter);
    EXPECT_EQ(settled.delivered, std::uint64_t{kSpans});
    ExpectAccounted(*exporter, kSpans);
}

TEST(AgentExporter, RefusedConnectionNeitherBlocksNorFails) {
    RefusingPort agentPort;
    const auto started = Clock::now();
    auto exporter = Create(agentPort.Address());
    ASSERT_TRUE(exporter);
    // Far more than the queue holds: the newest are dropped, nothing waits.
    const SpanData s = MakeSpan("lost", 3);
    for (int i = 0; i < 10000; ++i) exporter->ExportSpan(s);
    exporter.reset();
    EXPECT_LT(Clock::now() - started, kPrompt);
}

TEST(AgentExporter, AgentThatNeverReadsSlowsNeitherTheEndingThreadNorTheEnd) {
    TestAgent agent("127.0.0.1:0", TestAgent::Mode::kHang);
    auto exporter = Create(agent);
    ASSERT_TRUE(exporter);
    exporter->ExportSpan(MakeSpan("/v1.0/held", 12));
    ASSERT_TRUE(agent.WaitForStreams(1, kPatience));

    // Far more than the stream's flow-control window: the exporter's writes
    // stall, while ending spans only ever queues them.
    SpanData s = MakeSpan("/v1.0/held", 13);
    s.attributes = {{"data", std::string(16 * 1024, 'h')}};
    const auto ending = Clock::now();
    for (int i = 0; i < 5000; ++i) exporter->ExportSpan(s);
    EXPECT_LT(Clock::now() - ending, std::chrono::seconds(2));

    const auto stopping = Clock::now();
    exporter.reset();
    EXPECT_LT(Clock::now() - stopping, kPrompt);
}

TEST(AgentExporter, OnlyHostAndPortAreAccepted) {
    struct Case {
        std::vector<agent::Option> options;
        bool valid;
    };
    // The accepted ports run from 1 to 65535 in plain digits, without a sign. An IPv6 host needs
    // brackets, and schemes, paths and spaces are refused. In the last two cases only the final
    // address counts, so an invalid one before it does no harm.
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
        // std::get throws if the last option is of another kind, so each case with options must
        // end with an Address.
        const std::string address =
            c.options.empty() ? "" : std::get<agent::Address>(c.options.back()).hostPort;
        EXPECT_EQ(!error, c.valid) << address << ": " << error.Text();
        // Creation gives either an exporter or an error. No agent has to be listening for the
        // valid cases, as creation does not depend on reaching one.
        EXPECT_EQ(exporter != nullptr, c.valid) << address;
    }
    EXPECT_EQ(agent::NewExporter({agent::Address{"localhost"}}).error.Text(),
              "invalid agent address \"localhost\": want host:port");
}

}  // namespace
