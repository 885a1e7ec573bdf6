#include "platform/trace/agent/exporter.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/trace/agent/proto/agent_trace.grpc.pb.h"
#include "platform/trace/agent/settings.h"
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
// How long a connection attempt may take before it is dropped and tried again.
constexpr int kConnectLimitMs = 3000;
// How long the end of a stream may take to show once a write on it failed.
constexpr auto kEndNoticed = std::chrono::seconds(1);
// Keepalive pings no more often than agents accept without complaint (the
// gRPC servers' default floor), so that an agent gone without closing the
// connection is noticed.
constexpr int kKeepaliveMs = 5 * 60 * 1000;
constexpr int kKeepaliveTimeoutMs = 20 * 1000;

// Earlier than any time the steady clock gives.
constexpr Clock::time_point kPast{};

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
    // at once: from now on ExportSpan drops spans; a worker connected to its
    // agent sends what it holds until `flushUntil`, any other stops at once.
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
        if (!cut.fits) {
            droppedTooLarge_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        if (!HasRoom(cut.bytes)) {
            droppedQueueFull_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        try {
            // Copied before the lock, which is held only to move the copy in;
            // a copy that is dropped is freed after the lock.
            QueuedSpan queued = CopyForQueue(span, cut);
            bool wasEmpty = false;
            {
                std::lock_guard lock(mutex_);
                if (stopping_) {
                    ++droppedAtStop_;
                    return;
                }
                if (!HasRoom(queued.bytes)) {
                    droppedQueueFull_.fetch_add(1, std::memory_order_relaxed);
                    return;
                }
                wasEmpty = queue_.empty();
                queuedBytes_.fetch_add(queued.bytes, std::memory_order_relaxed);
                queue_.push_back(std::move(queued));
                queuedSpans_.fetch_add(1, std::memory_order_relaxed);
            }
            // The worker waits for spans only on an empty queue.
            if (wasEmpty) changed_.notify_all();
        } catch (...) {
            // Out of memory: the span is dropped like any over the bound.
            droppedQueueFull_.fetch_add(1, std::memory_order_relaxed);
        }
    }

    QueueState Queue() const {
        std::lock_guard lock(mutex_);
        QueueState state;
        state.queuedSpans = queuedSpans_.load(std::memory_order_relaxed);
        state.unconfirmedSpans = unconfirmedSpans_;
        state.spans = state.queuedSpans + state.unconfirmedSpans;
        state.bytes = queuedBytes_.load(std::memory_order_relaxed) + unconfirmedBytes_;
        state.delivered = delivered_;
        state.droppedQueueFull = droppedQueueFull_.load(std::memory_order_relaxed);
        state.droppedTooLarge = droppedTooLarge_.load(std::memory_order_relaxed);
        state.droppedAtStop = droppedAtStop_;
        state.dropped = state.droppedQueueFull + state.droppedTooLarge + state.droppedAtStop;
        return state;
    }

  private:
    // A request written on the current stream, held until the stream has
    // outlived it by kConfirmWindow or ends: its bytes without the node, which
    // the next stream names anew.
    struct WrittenRequest {
        Clock::time_point writtenAt;
        std::string bytes;
        std::size_t spans = 0;
    };

    // Whether the queue takes a span of `bytes` more; exact under mutex_, a
    // glimpse without it. Spans put back after a break may take the queue
    // past its bounds for a while.
    bool HasRoom(std::size_t bytes) const {
        const std::size_t held = queuedBytes_.load(std::memory_order_relaxed);
        return queuedSpans_.load(std::memory_order_relaxed) < kQueueCapacity &&
               held <= settings_.queueBytes && bytes <= settings_.queueBytes - held;
    }

    // Under mutex_.
    bool ConfirmationDue(Clock::time_point now) const {
        return !held_.empty() && now >= held_.front().writtenAt + kConfirmWindow;
    }

    // Under mutex_: the requests the stream has outlived by the window are
    // delivered; they go to `released`, to be freed after the lock. True if
    // there were any.
    bool ConfirmDue(std::vector<WrittenRequest>& released) {
        const auto now = Clock::now();
        bool any = false;
        while (ConfirmationDue(now)) {
            WrittenRequest& oldest = held_.front();
            delivered_ += oldest.spans;
            unconfirmedSpans_ -= oldest.spans;
            unconfirmedBytes_ -= oldest.bytes.size();
            released.push_back(std::move(oldest));
            held_.pop_front();
            any = true;
        }
        return any;
    }

    // The stream ended cleanly: all it holds is delivered.
    void DeliverHeld() {
        std::deque<WrittenRequest> delivered;
        {
            std::lock_guard lock(mutex_);
            delivered_ += unconfirmedSpans_;
            unconfirmedSpans_ = 0;
            unconfirmedBytes_ = 0;
            delivered.swap(held_);
        }
    }

    // The stream failed: what it holds goes back to the front of the queue,
    // oldest first, taken apart without the lock and counted as held
    // throughout.
    void RequeueHeld() {
        std::deque<WrittenRequest> failed;
        {
            std::lock_guard lock(mutex_);
            failed.swap(held_);
        }
        std::vector<QueuedSpan> again;
        std::size_t spans = 0, bytes = 0, againBytes = 0;
        agentpb::ExportTraceServiceRequest request;
        for (const auto& written : failed) {
            spans += written.spans;
            bytes += written.bytes.size();
            // Our own serialization, so it parses.
            request.ParseFromString(written.bytes);
            for (const auto& span : request.spans()) {
                again.push_back(wire::Rewrite(span));
                againBytes += again.back().bytes;
            }
        }
        std::lock_guard lock(mutex_);
        queue_.insert(queue_.begin(), std::make_move_iterator(again.begin()),
                      std::make_move_iterator(again.end()));
        queuedSpans_.fetch_add(again.size(), std::memory_order_relaxed);
        queuedBytes_.fetch_add(againBytes, std::memory_order_relaxed);
        unconfirmedSpans_ -= spans;
        unconfirmedBytes_ -= bytes;
    }

    void Run() {
        const auto credentials = settings_.insecure
                                     ? grpc::InsecureChannelCredentials()
                                     : grpc::SslCredentials(grpc::SslCredentialsOptions());
        grpc::ChannelArguments arguments;
        // gRPC's own waits between attempts grow to two minutes otherwise.
        arguments.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, kFirstReconnectMs);
        arguments.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, kMaxReconnectMs);
        // How long one attempt may take, the HTTP/2 handshake included; 20 s
        // otherwise, all of it lost to a port that takes connections and
        // never speaks.
        arguments.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, kConnectLimitMs);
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
        // Whatever is still queued is given up, and freed after the lock.
        std::deque<QueuedSpan> left;
        left.swap(queue_);
        droppedAtStop_ += left.size();
        queuedSpans_.store(0, std::memory_order_relaxed);
        queuedBytes_.store(0, std::memory_order_relaxed);
        finished_ = true;
        lock.unlock();
        changed_.notify_all();
    }

    // Under mutex_: waits until there is something for the stream to do: a
    // batch to write (with room to hold it), a request to confirm, its end,
    // or, once stopping, the end of what the flush may write.
    void WaitForWork(std::unique_lock<std::mutex>& lock) {
        const auto ready = [&] {
            const auto now = Clock::now();
            return streamEnded_ || ConfirmationDue(now) ||
                   (!queue_.empty() && unconfirmedBytes_ < settings_.queueBytes) ||
                   (stopping_ && (queue_.empty() || now >= flushUntil_));
        };
        if (held_.empty()) {
            changed_.wait(lock, ready);
        } else {
            // Full of held requests, a stopping stream waits for their
            // confirmation, and for at most the flush's end.
            auto until = held_.front().writtenAt + kConfirmWindow;
            if (stopping_) until = std::min(until, flushUntil_);
            changed_.wait_until(lock, until, ready);
        }
    }

    // Under mutex_: the oldest queued spans, as many as the held requests have
    // room for (one at least) and a batch takes; they stay counted as queued.
    void TakeBatch(std::vector<QueuedSpan>& batch) {
        const std::size_t room = settings_.queueBytes - unconfirmedBytes_;
        std::size_t n = 0, bytes = 0;
        while (n < queue_.size() && n < kMaxBatch && (n == 0 || bytes + queue_[n].bytes <= room)) {
            bytes += queue_[n].bytes;
            ++n;
        }
        batch.assign(std::make_move_iterator(queue_.begin()),
                     std::make_move_iterator(queue_.begin() + static_cast<std::ptrdiff_t>(n)));
        queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
    }

    // Opens a stream once the channel is connected and writes queued spans on
    // it until it ends or the exporter stops. True if it carried spans: it
    // outlived a request written on it by the window, or ended cleanly.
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
        std::vector<WrittenRequest> written, released;
        std::unique_lock lock(mutex_);
        for (;;) {
            WaitForWork(lock);
            if (streamEnded_) break;
            carried = ConfirmDue(released) || carried;
            if (stopping_ && (queue_.empty() || Clock::now() >= flushUntil_)) {
                if (queue_.empty() && Clock::now() < flushUntil_) {
                    // All written: once the agent has read everything it ends
                    // the stream, cleanly.
                    lock.unlock();
                    stream->WritesDone();
                    lock.lock();
                    changed_.wait_until(lock, flushUntil_, [&] { return streamEnded_; });
                    if (!streamEnded_) carried = ConfirmDue(released) || carried;
                }
                break;
            }
            if (queue_.empty() || unconfirmedBytes_ >= settings_.queueBytes) continue;
            TakeBatch(batch);
            lock.unlock();
            released.clear();

            std::size_t takenBytes = 0;
            for (const auto& queued : batch) takenBytes += queued.bytes;
            const std::size_t taken = batch.size();
            const std::size_t unsendable = WriteBatch(*stream, nodeSent, batch, written);
            std::size_t leftBytes = 0;
            for (const auto& queued : batch) leftBytes += queued.bytes;
            lock.lock();
            droppedTooLarge_.fetch_add(unsendable, std::memory_order_relaxed);
            queuedSpans_.fetch_sub(taken - batch.size(), std::memory_order_relaxed);
            queuedBytes_.fetch_sub(takenBytes - leftBytes, std::memory_order_relaxed);
            for (auto& request : written) {
                unconfirmedSpans_ += request.spans;
                unconfirmedBytes_ += request.bytes.size();
                held_.push_back(std::move(request));
            }
            written.clear();
            if (!batch.empty()) {
                // Not written, so first in line for the next stream, after
                // what this one holds.
                queue_.insert(queue_.begin(), std::make_move_iterator(batch.begin()),
                              std::make_move_iterator(batch.end()));
                // A write fails once the stream has ended; its status follows.
                changed_.wait_for(lock, kEndNoticed, [&] { return streamEnded_ || stopping_; });
                break;
            }
        }
        // Cancelled only if the agent has not ended it, so that a clean end
        // keeps its status.
        const bool ended = streamEnded_;
        lock.unlock();
        released.clear();
        if (!ended) context.TryCancel();
        if (reader.joinable()) reader.join();
        const grpc::Status status = stream->Finish();
        if (status.ok()) {
            DeliverHeld();
            carried = true;
        } else {
            RequeueHeld();
        }
        std::lock_guard relock(mutex_);
        inFlight_ = nullptr;
        return carried;
    }

    // Writes the spans as requests of at most kMaxRequestBytes; the first
    // request of a stream carries the node. Adds each request written to
    // `written`. Leaves in `batch` what it could not write, once a write
    // fails: the spans of that request and of the rest of the batch, in order.
    // Returns how many spans it dropped for not fitting in a request even when
    // cut.
    std::size_t WriteBatch(Stream& stream, bool& nodeSent, std::vector<QueuedSpan>& batch,
                           std::vector<WrittenRequest>& written) const {
        agentpb::ExportTraceServiceRequest request;
        std::size_t requestBytes = 0;
        std::size_t unwritten = 0;  // the first span of the batch not yet written
        std::size_t unsendable = 0;
        const auto send = [&](std::size_t end) {
            if (!nodeSent) *request.mutable_node() = node_;
            if (!stream.Write(request)) return false;
            nodeSent = true;
            request.clear_node();
            written.push_back({Clock::now(), request.SerializeAsString(),
                               static_cast<std::size_t>(request.spans_size())});
            // A new request rather than a cleared one, which would keep the
            // sent spans' memory for reuse.
            request = agentpb::ExportTraceServiceRequest();
            requestBytes = 0;
            unwritten = end;
            return true;
        };
        bool sent = true;
        for (std::size_t i = 0; sent && i < batch.size(); ++i) {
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
                sent = false;
                break;
            }
            *request.add_spans() = std::move(out);
            requestBytes += bytes;
        }
        if (sent && request.spans_size() > 0) sent = send(batch.size());
        if (sent) unwritten = batch.size();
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
    // Queued or being written, against the queue's bounds: changed under
    // mutex_, read without it to drop a span early.
    std::atomic<std::size_t> queuedSpans_{0};
    std::atomic<std::size_t> queuedBytes_{0};
    std::deque<WrittenRequest> held_;   // guarded by mutex_, oldest first
    std::size_t unconfirmedSpans_ = 0;  // guarded by mutex_: in held_
    std::size_t unconfirmedBytes_ = 0;  // guarded by mutex_: of held_'s requests
    std::uint64_t delivered_ = 0;       // guarded by mutex_
    std::uint64_t droppedAtStop_ = 0;   // guarded by mutex_
    // Counted without the lock by ExportSpan, and under it by the worker.
    std::atomic<std::uint64_t> droppedQueueFull_{0};
    std::atomic<std::uint64_t> droppedTooLarge_{0};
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
    auto [settings, error] = SettingsOf(options);
    if (error) return {nullptr, std::move(error)};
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
