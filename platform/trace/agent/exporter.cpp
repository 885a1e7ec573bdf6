#include "platform/trace/agent/exporter.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/trace/agent/span_collector.grpc.pb.h"

namespace platform::trace::agent {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kQueueCapacity = 4096;
constexpr std::size_t kMaxBatch = 512;
constexpr auto kCallTimeout = std::chrono::seconds(10);
constexpr auto kFirstBackoff = std::chrono::seconds(1);
constexpr auto kMaxBackoff = std::chrono::seconds(30);

struct Settings {
    bool insecure = false;
    std::string serviceName;
    std::string address{kDefaultAddress};
};

bool isHostNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

bool isIPv6Char(char c) {
    return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') || c == ':' ||
           c == '.';
}

// Only host:port reaches the channel, so no address can pick another resolver
// or scheme.
bool isHostPort(std::string_view address) {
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
               std::all_of(inner.begin(), inner.end(), isIPv6Char);
    }
    return !host.empty() && std::all_of(host.begin(), host.end(), isHostNameChar);
}

std::int64_t unixNanos(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

template <std::size_t N>
std::string bytes(const std::array<std::uint8_t, N>& id) {
    return std::string(reinterpret_cast<const char*>(id.data()), id.size());
}

void toWire(const SpanData& span, wire::Span& out) {
    out.set_name(span.name);
    out.set_trace_id(bytes(span.traceID));
    out.set_span_id(bytes(span.spanID));
    out.set_parent_span_id(bytes(span.parentSpanID));
    out.set_has_remote_parent(span.hasRemoteParent);
    out.set_start_time_unix_nanos(unixNanos(span.startTime));
    out.set_end_time_unix_nanos(unixNanos(span.endTime));
    for (const auto& attribute : span.attributes) {
        auto* a = out.add_attributes();
        a->set_key(attribute.key);
        a->set_value(attribute.value);
    }
    out.set_status_code(span.status.code);
    out.set_status_message(span.status.message);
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
    static LiveExporters& get() {
        static LiveExporters* const instance = new LiveExporters();
        return *instance;
    }

    void add(AgentExporter* exporter) {
        std::lock_guard lock(mutex_);
        live_.push_back(exporter);
    }
    // Waits while the exit handler runs, so it never stops an exporter that is
    // being destroyed.
    void remove(AgentExporter* exporter) {
        std::lock_guard lock(mutex_);
        std::erase(live_, exporter);
    }

  private:
    LiveExporters() { std::atexit(&LiveExporters::stopAll); }
    static void stopAll();

    std::mutex mutex_;
    std::vector<AgentExporter*> live_;  // guarded by mutex_
};

// Only the worker thread makes calls, so none of our data is touched by gRPC's
// own threads, whose synchronisation the race detector cannot see; callers and
// stop() meet the worker only through mutex_. The one exception is stop()'s
// cancelling of a call in flight, which gRPC allows from any thread.
class AgentExporter final : public Exporter {
  public:
    explicit AgentExporter(Settings settings) : settings_(std::move(settings)) {
        LiveExporters::get().add(this);
        try {
            worker_ = std::thread([this] { run(); });
        } catch (...) {
            LiveExporters::get().remove(this);
            throw;
        }
    }

    ~AgentExporter() override {
        LiveExporters::get().remove(this);
        stop();
    }

    // Ends the worker; spans not yet sent are dropped and later ones ignored.
    // Called once the exporter is no longer live, or by the exit handler while
    // it holds the live list, never by both at once.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            // Cancelling is safe from any thread, also before the call starts.
            if (inFlight_) inFlight_->TryCancel();
        }
        changed_.notify_all();
        if (worker_.joinable()) worker_.join();
    }

    void exportSpan(const SpanData& span) noexcept override {
        bool wasEmpty = false;
        try {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            wasEmpty = queue_.empty();
            if (queue_.size() >= kQueueCapacity) queue_.pop_front();
            queue_.push_back(span);
        } catch (...) {
            return;  // out of memory: the span is dropped like any over the bound
        }
        // The worker waits for spans only on an empty queue.
        if (wasEmpty) changed_.notify_all();
    }

  private:
    void run() {
        const auto credentials = settings_.insecure
                                     ? grpc::InsecureChannelCredentials()
                                     : grpc::SslCredentials(grpc::SslCredentialsOptions());
        const auto channel = grpc::CreateChannel("dns:///" + settings_.address, credentials);
        const auto stub = wire::SpanCollector::NewStub(channel);
        channel->GetState(/*try_to_connect=*/true);

        Clock::time_point nextAttempt{};  // in the past until an attempt fails
        auto backoff = std::chrono::duration_cast<Clock::duration>(kFirstBackoff);
        std::vector<SpanData> batch;
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (changed_.wait_until(lock, nextAttempt, [&] { return stopping_; })) break;

            const std::size_t n = std::min(queue_.size(), kMaxBatch);
            batch.assign(std::make_move_iterator(queue_.begin()),
                         std::make_move_iterator(queue_.begin() + static_cast<std::ptrdiff_t>(n)));
            queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
            lock.unlock();

            wire::ExportRequest request;
            request.set_service_name(settings_.serviceName);
            for (const auto& span : batch) toWire(span, *request.add_spans());
            batch.clear();
            const bool delivered = send(*stub, request);

            lock.lock();
            if (delivered) {
                backoff = kFirstBackoff;
            } else {
                nextAttempt = Clock::now() + backoff;
                backoff = std::min<Clock::duration>(backoff * 2, kMaxBackoff);
            }
        }
    }

    // One blocking call; the destructor cancels it through inFlight_.
    bool send(wire::SpanCollector::Stub& stub, const wire::ExportRequest& request) {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + kCallTimeout);
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return false;
            inFlight_ = &context;
        }
        wire::ExportResponse response;
        const grpc::Status status = stub.Export(&context, request, &response);
        std::lock_guard lock(mutex_);
        inFlight_ = nullptr;
        return status.ok();
    }

    const Settings settings_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<SpanData> queue_;               // guarded by mutex_
    bool stopping_ = false;                    // guarded by mutex_
    grpc::ClientContext* inFlight_ = nullptr;  // guarded by mutex_

    std::thread worker_;  // started by the constructor, once everything above exists
};

void LiveExporters::stopAll() {
    auto& self = get();
    std::lock_guard lock(self.mutex_);
    for (auto* exporter : self.live_) exporter->stop();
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
                } else {
                    settings.address =
                        o.hostPort.empty() ? std::string(kDefaultAddress) : o.hostPort;
                }
            },
            option);
    }
    if (!isHostPort(settings.address)) {
        return {nullptr, platform::Error::New("invalid agent address \"" + settings.address +
                                              "\": want host:port")};
    }
    return {std::make_shared<AgentExporter>(std::move(settings)), {}};
}

}  // namespace platform::trace::agent
