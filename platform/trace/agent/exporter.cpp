#include "platform/trace/agent/exporter.h"

#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/trace/agent/proto/agent_trace.grpc.pb.h"
#include "platform/trace/agent/span_wire.h"

namespace platform::trace::agent {

namespace {

namespace agentpb = opencensus::proto::agent::trace::v1;
namespace commonpb = opencensus::proto::agent::common::v1;
namespace tracepb = opencensus::proto::trace::v1;
using wire::CopyForQueue;
using wire::FieldBytes;
using wire::FitSpan;
using wire::PlanQueueCut;
using wire::QueueCut;
using wire::QueuedSpan;
using wire::SetText;
using wire::SetTime;
using wire::ToWire;
using Clock = std::chrono::steady_clock;
using Stream = grpc::ClientReaderWriter<agentpb::ExportTraceServiceRequest,
                                        agentpb::ExportTraceServiceResponse>;

constexpr std::size_t kQueueCapacity = 4096;
constexpr std::size_t kMaxBatch = 512;
// What an agent accepts in one message unless configured otherwise.
constexpr std::size_t kMaxRequestBytes = std::size_t{4} << 20;
// Between a break of a stream the agent had accepted and the next stream.
constexpr auto kFirstBackoff = std::chrono::seconds(1);
constexpr auto kMaxBackoff = std::chrono::seconds(30);
// gRPC's own waits between connection attempts (its jitter adds up to a fifth),
// so that an agent that comes back is connected to within a second.
constexpr int kFirstReconnectMs = 250;
constexpr int kMaxReconnectMs = 500;
// Keepalive pings no more often than agents accept without complaint (the
// gRPC servers' default floor), so that an agent gone without closing the
// connection is noticed.
constexpr int kKeepaliveMs = 5 * 60 * 1000;
constexpr int kKeepaliveTimeoutMs = 20 * 1000;

// Earlier than any time the steady clock gives.
constexpr Clock::time_point kPast{};

// Taken as the program starts, for the node's process start time.
const std::chrono::system_clock::time_point kProcessStart = std::chrono::system_clock::now();

struct Settings {
    bool insecure = false;
    std::string serviceName;
    std::string address{kDefaultAddress};
    std::size_t queueBytes = kDefaultQueueBytes;
};

bool IsHostNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

bool IsIPv6Char(char c) {
    return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') || c == ':' ||
           c == '.';
}

// Only host:port reaches the channel, so no address can pick another resolver
// or scheme.
bool IsHostPort(std::string_view address) {
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view host = address.substr(0, colon);
    const std::string_view port = address.substr(colon + 1);

    if (port.empty() || port.size() > 5) return false;
    unsigned portNumber = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        portNumber = portNumber * 10 + static_cast<unsigned>(c - '0');
    }
    if (portNumber == 0 || portNumber > 65535) return false;

    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        const std::string_view inner = host.substr(1, host.size() - 2);
        return inner.find(':') != std::string_view::npos &&
               std::all_of(inner.begin(), inner.end(), IsIPv6Char);
    }
    return !host.empty() && std::all_of(host.begin(), host.end(), IsHostNameChar);
}

commonpb::Node NodeOf(const Settings& settings) {
    commonpb::Node node;
    auto& process = *node.mutable_identifier();
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0) SetText(host, *process.mutable_host_name());
    process.set_pid(static_cast<std::uint32_t>(::getpid()));
    SetTime(kProcessStart, *process.mutable_start_timestamp());
    auto& library = *node.mutable_library_info();
    library.set_language(commonpb::LibraryInfo::CPP);
    library.set_exporter_version(AGENT_EXPORTER_VERSION);
    SetText(settings.serviceName, *node.mutable_service_info()->mutable_name());
    return node;
}

class AgentExporter;

// Registered exporters are never destroyed, so their threads would still be
// inside gRPC while exit destroys the process's statics. At exit every live
// exporter is therefore stopped and its thread joined first. The handler is
// installed before the first exporter's thread starts, so it runs before the
// statics made up to then are destroyed.
class LiveExporters {
  public:
    // Never destroyed: exporters may end, and the handler runs, during exit.
    static LiveExporters& Get() {
        static LiveExporters* const instance = new LiveExporters();
        return *instance;
    }

    void Add(AgentExporter* exporter) {
        std::lock_guard lock(mutex_);
        live_.push_back(exporter);
    }
    // Waits while the exit handler runs, so it never stops an exporter that is
    // being destroyed.
    void Remove(AgentExporter* exporter) {
        std::lock_guard lock(mutex_);
        std::erase(live_, exporter);
    }

  private:
    LiveExporters() { std::atexit(&LiveExporters::StopAll); }
    static void StopAll();

    std::mutex mutex_;
    std::vector<AgentExporter*> live_;  // guarded by mutex_
};

// Only the worker thread and, per stream, one reader thread of its own make
// calls, so none of our data is touched by gRPC's own threads, whose
// synchronisation the race detector cannot see; callers, the reader and the
// stopping thread meet the worker only through mutex_. The exceptions are the
// cancelling of the stream and the look at the channel's state, which gRPC
// allows from any thread.
class AgentExporter final : public Exporter {
  public:
    explicit AgentExporter(Settings settings)
        : settings_(std::move(settings)),
          node_(NodeOf(settings_)),
          nodeBytes_(FieldBytes(node_.ByteSizeLong())),
          // Every span must fit beside the node, with its tag and length (at
          // most five bytes at this size); with a node too large for that, no
          // span fits.
          spanBudget_(nodeBytes_ + 5 < kMaxRequestBytes ? kMaxRequestBytes - nodeBytes_ - 5 : 0) {
        LiveExporters::Get().Add(this);
        try {
            worker_ = std::thread([this] { Run(); });
        } catch (...) {
            LiveExporters::Get().Remove(this);
            throw;
        }
    }

    ~AgentExporter() override {
        LiveExporters::Get().Remove(this);
        BeginStop(kPast);
        FinishStop();
    }

    // Stopping, in two steps so that the exit handler lets all exporters send
    // at once: from now on ExportSpan ignores spans; a worker connected to its
    // agent sends what is queued until `flushUntil`, any other stops at once.
    // Called once the exporter is no longer live, or by the exit handler while
    // it holds the live list, never by both at once.
    void BeginStop(Clock::time_point flushUntil) {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            const bool connected =
                channel_ != nullptr &&
                channel_->GetState(/*try_to_connect=*/false) == GRPC_CHANNEL_READY;
            flushUntil_ = connected ? flushUntil : kPast;
            // Cancelling is safe from any thread, also before the stream starts,
            // and ends a stream's wait for the connection.
            if (!connected && inFlight_) inFlight_->TryCancel();
        }
        changed_.notify_all();
    }

    // Waits for the worker until the time given to BeginStop, then cancels
    // what it still waits for and joins it.
    void FinishStop() {
        {
            std::unique_lock lock(mutex_);
            changed_.wait_until(lock, flushUntil_, [&] { return finished_; });
            if (!finished_ && inFlight_) inFlight_->TryCancel();
        }
        if (worker_.joinable()) worker_.join();
    }

    void ExportSpan(const SpanData& span) noexcept override {
        // While no agent is reachable the queue is full most of the time: a
        // span it has no room for is dropped before it is copied.
        const QueueCut cut = PlanQueueCut(span, spanBudget_);
        if (!cut.fits || !HasRoom(cut.bytes)) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        try {
            // Copied before the lock, which is held only to move the copy in;
            // a copy that is dropped is freed after the lock.
            QueuedSpan queued = CopyForQueue(span, cut);
            bool wasEmpty = false;
            {
                std::lock_guard lock(mutex_);
                if (stopping_) return;
                if (!HasRoom(queued.bytes)) {
                    dropped_.fetch_add(1, std::memory_order_relaxed);
                    return;
                }
                wasEmpty = queue_.empty();
                queue_.push_back(std::move(queued));
                heldSpans_.fetch_add(1, std::memory_order_relaxed);
                heldBytes_.fetch_add(queue_.back().bytes, std::memory_order_relaxed);
            }
            // The worker waits for spans only on an empty queue.
            if (wasEmpty) changed_.notify_all();
        } catch (...) {
            // Out of memory: the span is dropped like any over the bound.
            dropped_.fetch_add(1, std::memory_order_relaxed);
        }
    }

    QueueState Queue() const {
        std::lock_guard lock(mutex_);
        return {heldSpans_.load(std::memory_order_relaxed),
                heldBytes_.load(std::memory_order_relaxed),
                dropped_.load(std::memory_order_relaxed)};
    }

  private:
    // Whether the queue takes a span of `bytes` more; exact under mutex_, a
    // glimpse without it.
    bool HasRoom(std::size_t bytes) const {
        // What is held stays within the bytes allowed, so no underflow.
        return heldSpans_.load(std::memory_order_relaxed) < kQueueCapacity &&
               bytes <= settings_.queueBytes - heldBytes_.load(std::memory_order_relaxed);
    }

    void Run() {
        const auto credentials = settings_.insecure
                                     ? grpc::InsecureChannelCredentials()
                                     : grpc::SslCredentials(grpc::SslCredentialsOptions());
        grpc::ChannelArguments arguments;
        // gRPC's own waits between attempts grow to two minutes otherwise.
        arguments.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, kFirstReconnectMs);
        arguments.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, kMaxReconnectMs);
        arguments.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, kKeepaliveMs);
        arguments.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, kKeepaliveTimeoutMs);
        // Pings go on while the stream carries nothing, not just two of them.
        arguments.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
        const auto channel =
            grpc::CreateCustomChannel("dns:///" + settings_.address, credentials, arguments);
        const auto stub = agentpb::TraceService::NewStub(channel);
        channel->GetState(/*try_to_connect=*/true);

        Clock::time_point nextAttempt{};  // in the past until the agent breaks a stream
        auto backoff = std::chrono::duration_cast<Clock::duration>(kFirstBackoff);
        std::unique_lock lock(mutex_);
        channel_ = channel;
        for (;;) {
            changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (changed_.wait_until(lock, nextAttempt, [&] { return stopping_; })) break;
            lock.unlock();
            const bool carried = ExportOnStream(*stub);
            lock.lock();
            if (stopping_) break;
            // Only a stream the agent had taken ends, so this wait is for an
            // agent that breaks streams (or closes every connection it takes):
            // it grows, and starts over once a stream has carried spans. An
            // agent that went away is waited for by the next stream, through
            // gRPC's own attempts, meanwhile.
            if (carried) backoff = kFirstBackoff;
            nextAttempt = Clock::now() + backoff;
            backoff = std::min<Clock::duration>(backoff * 2, kMaxBackoff);
            // So that the connection is there again when the wait ends.
            channel->GetState(/*try_to_connect=*/true);
        }
        finished_ = true;
        lock.unlock();
        changed_.notify_all();
    }

    // Opens a stream once the channel is connected and writes queued spans on
    // it until it breaks or the exporter stops. True if any request was
    // written.
    bool ExportOnStream(agentpb::TraceService::Stub& stub) {
        grpc::ClientContext context;  // no deadline: the stream stays open
        // The call waits for the channel to connect, through gRPC's own
        // attempts, rather than failing while no agent is reachable.
        context.set_wait_for_ready(true);
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return false;
            inFlight_ = &context;
            streamEnded_ = false;
        }
        // Returns once the stream has started on a connected channel, or has
        // been cancelled.
        const std::unique_ptr<Stream> stream = stub.Export(&context);
        // The agent's answers say nothing we need; the reader only notices the end.
        std::thread reader;
        try {
            reader = std::thread([&] {
                agentpb::ExportTraceServiceResponse response;
                while (stream->Read(&response)) {
                }
                {
                    std::lock_guard lock(mutex_);
                    streamEnded_ = true;
                }
                changed_.notify_all();
            });
        } catch (...) {
            context.TryCancel();
            std::lock_guard lock(mutex_);
            streamEnded_ = true;
        }

        bool carried = false;
        bool nodeSent = false;
        std::vector<QueuedSpan> batch;
        batch.reserve(kMaxBatch);  // so that taking a batch allocates nothing under the lock
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return stopping_ || streamEnded_ || !queue_.empty(); });
            if (streamEnded_) break;
            if (stopping_ && (queue_.empty() || Clock::now() >= flushUntil_)) {
                if (queue_.empty() && Clock::now() < flushUntil_) {
                    // All sent: the agent has read everything once it ends the stream.
                    lock.unlock();
                    stream->WritesDone();
                    lock.lock();
                    changed_.wait_until(lock, flushUntil_, [&] { return streamEnded_; });
                }
                break;
            }
            const std::size_t n = std::min(queue_.size(), kMaxBatch);
            batch.assign(std::make_move_iterator(queue_.begin()),
                         std::make_move_iterator(queue_.begin() + static_cast<std::ptrdiff_t>(n)));
            queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
            lock.unlock();

            std::size_t takenBytes = 0;
            for (const auto& queued : batch) takenBytes += queued.bytes;
            const std::size_t taken = batch.size();
            const std::size_t unsendable = WriteBatch(*stream, nodeSent, batch);
            std::size_t leftBytes = 0;
            for (const auto& queued : batch) leftBytes += queued.bytes;
            lock.lock();
            dropped_.fetch_add(unsendable, std::memory_order_relaxed);
            heldSpans_.fetch_sub(taken - batch.size(), std::memory_order_relaxed);
            heldBytes_.fetch_sub(takenBytes - leftBytes, std::memory_order_relaxed);
            carried = carried || taken - unsendable > batch.size();
            if (!batch.empty()) {
                // Not written, so not lost: first in line for the next stream.
                queue_.insert(queue_.begin(), std::make_move_iterator(batch.begin()),
                              std::make_move_iterator(batch.end()));
                break;
            }
        }
        lock.unlock();

        context.TryCancel();
        if (reader.joinable()) reader.join();
        stream->Finish();
        std::lock_guard relock(mutex_);
        inFlight_ = nullptr;
        return carried;
    }

    // Writes the spans as requests of at most kMaxRequestBytes; the first
    // request of a stream carries the node. Leaves in `batch` what it could
    // not write, once a write fails: the spans of that request and of the rest
    // of the batch, in order. Returns how many spans it dropped for not fitting
    // in a request even when cut.
    std::size_t WriteBatch(Stream& stream, bool& nodeSent, std::vector<QueuedSpan>& batch) const {
        agentpb::ExportTraceServiceRequest request;
        std::size_t requestBytes = 0;
        std::size_t unwritten = 0;  // the first span of the batch not yet written
        std::size_t unsendable = 0;
        const auto send = [&](std::size_t end) {
            if (!nodeSent) *request.mutable_node() = node_;
            if (!stream.Write(request)) return false;
            nodeSent = true;
            // A new request rather than a cleared one, which would keep the
            // sent spans' memory for reuse.
            request = agentpb::ExportTraceServiceRequest();
            requestBytes = 0;
            unwritten = end;
            return true;
        };
        bool written = true;
        for (std::size_t i = 0; written && i < batch.size(); ++i) {
            tracepb::Span out;
            ToWire(batch[i], out);
            const std::optional<std::size_t> size = FitSpan(out, spanBudget_);
            if (!size) {
                batch[i].unsendable = true;
                ++unsendable;
                continue;
            }
            const std::size_t bytes = FieldBytes(*size);
            const std::size_t room = kMaxRequestBytes - (nodeSent ? 0 : nodeBytes_);
            if (requestBytes + bytes > room && !send(i)) {
                written = false;
                break;
            }
            *request.add_spans() = std::move(out);
            requestBytes += bytes;
        }
        if (written && request.spans_size() > 0) written = send(batch.size());
        if (written) unwritten = batch.size();
        batch.erase(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(unwritten));
        std::erase_if(batch, [](const QueuedSpan& queued) { return queued.unsendable; });
        return unsendable;
    }

    const Settings settings_;
    const commonpb::Node node_;
    const std::size_t nodeBytes_;   // what the node takes in a request
    const std::size_t spanBudget_;  // the most a span may take on the wire

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<QueuedSpan> queue_;  // guarded by mutex_, oldest first
    // Queued or being written, against the bounds: changed under mutex_,
    // read without it to drop a span early.
    std::atomic<std::size_t> heldSpans_{0};
    std::atomic<std::size_t> heldBytes_{0};
    std::atomic<std::uint64_t> dropped_{0};
    bool stopping_ = false;                    // guarded by mutex_
    Clock::time_point flushUntil_{};           // guarded by mutex_
    bool streamEnded_ = false;                 // guarded by mutex_
    bool finished_ = false;                    // guarded by mutex_: the worker is done
    grpc::ClientContext* inFlight_ = nullptr;  // guarded by mutex_
    // Connected when ready: then queued spans are sent at exit.
    std::shared_ptr<grpc::Channel> channel_;  // guarded by mutex_

    std::thread worker_;  // started by the constructor, once everything above exists
};

void LiveExporters::StopAll() {
    auto& self = Get();
    std::lock_guard lock(self.mutex_);
    const auto flushUntil = Clock::now() + kExitFlushLimit;
    for (auto* exporter : self.live_) exporter->BeginStop(flushUntil);
    for (auto* exporter : self.live_) exporter->FinishStop();
}

}  // namespace

platform::Result<std::shared_ptr<Exporter>> NewExporter(const std::vector<Option>& options) {
    Settings settings;
    for (const auto& option : options) {
        std::visit(
            [&settings](const auto& o) {
                using T = std::decay_t<decltype(o)>;
                if constexpr (std::is_same_v<T, Insecure>) {
                    settings.insecure = true;
                } else if constexpr (std::is_same_v<T, ServiceName>) {
                    settings.serviceName = o.name;
                } else if constexpr (std::is_same_v<T, QueueLimit>) {
                    settings.queueBytes = o.bytes;
                } else {
                    settings.address =
                        o.hostPort.empty() ? std::string(kDefaultAddress) : o.hostPort;
                }
            },
            option);
    }
    if (!IsHostPort(settings.address)) {
        return {nullptr, platform::Error::New("invalid agent address \"" + settings.address +
                                              "\": want host:port")};
    }
    try {
        return {std::make_shared<AgentExporter>(std::move(settings)), {}};
    } catch (const std::exception& e) {
        // No thread or no memory for the exporter: the set-up reports it.
        return {nullptr,
                platform::Error::New(std::string("cannot start the agent exporter: ") + e.what())};
    }
}

QueueState QueueOf(const Exporter& exporter) noexcept {
    const auto* ours = dynamic_cast<const AgentExporter*>(&exporter);
    return ours != nullptr ? ours->Queue() : QueueState{};
}

}  // namespace platform::trace::agent
