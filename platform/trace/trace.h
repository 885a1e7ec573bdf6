// A small distributed-tracing library: span contexts, root spans and spans
// under a remote parent, text attributes, a status, a process-wide default
// sampler and exporters that receive every sampled span when it ends.
//
// Many threads start and end spans at once. The sampler and the exporters are
// read on every span without a lock; replacing the sampler and registering an
// exporter are safe at any time, from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::trace {

using TraceID = std::array<std::uint8_t, 16>;
using SpanID = std::array<std::uint8_t, 8>;

// Key/value entries that other tracing systems attach to a trace, in order.
struct TraceState {
    struct Entry {
        std::string key;
        std::string value;
        bool operator==(const Entry&) const = default;
    };
    std::vector<Entry> entries;
    bool operator==(const TraceState&) const = default;
};

// Bit 0 of the trace options: the span is sampled.
inline constexpr std::uint32_t kSampledOption = 1;

struct SpanContext {
    TraceID traceID{};
    SpanID spanID{};
    std::uint32_t traceOptions = 0;
    std::optional<TraceState> traceState;

    bool IsSampled() const noexcept { return (traceOptions & kSampledOption) != 0; }
    // An all-zero trace id names no trace: such a context cannot be continued.
    bool HasTraceID() const noexcept { return traceID != TraceID{}; }

    bool operator==(const SpanContext&) const = default;
};

struct Attribute {
    std::string key;
    std::string value;
    bool operator==(const Attribute&) const = default;
};

// A span's outcome; the codes are those of gRPC (0 is OK).
struct Status {
    std::int32_t code = 0;
    std::string message;
    bool operator==(const Status&) const = default;
};

// What an exporter receives of an ended span.
struct SpanData {
    std::string name;
    TraceID traceID{};
    SpanID spanID{};
    SpanID parentSpanID{};  // all zero for a root span
    bool hasRemoteParent = false;
    std::chrono::system_clock::time_point startTime;
    std::chrono::system_clock::time_point endTime;
    std::vector<Attribute> attributes;
    Status status;

    bool operator==(const SpanData&) const = default;
};

// Receives every sampled span right when it ends, on the thread that ends it,
// possibly from many threads at once. It must be quick and thread-safe.
class Exporter {
  public:
    virtual ~Exporter() = default;
    virtual void ExportSpan(const SpanData& span) noexcept = 0;
};

// Decides at a span's start whether it is sampled. A plain value: cheap to
// copy and to publish atomically.
class Sampler {
  public:
    static Sampler AlwaysSample() noexcept;
    static Sampler NeverSample() noexcept;
    // Samples about `fraction` of new traces, the same traces on every host
    // (the decision follows the trace id); values outside [0, 1] are clamped.
    static Sampler ProbabilitySampler(double fraction) noexcept;

    // A sampled remote parent makes the span sampled, unless this never samples.
    bool ShouldSample(bool parentSampled, const TraceID& traceID) const noexcept;

    bool operator==(const Sampler&) const = default;

  private:
    explicit constexpr Sampler(std::uint64_t bound) noexcept : bound_(bound) {}

    // Sampled when the trace id's leading 63 bits fall below this bound;
    // kNeverBound marks the sampler that ignores a sampled parent too.
    static constexpr std::uint64_t kNeverBound = ~std::uint64_t{0};
    std::uint64_t bound_;
};

// A started span. Used by one thread at a time; moving it hands it over.
// Only a sampled span records: on the others every setter does nothing.
class Span {
  public:
    Span(Span&&) noexcept = default;
    Span& operator=(Span&&) noexcept = default;
    Span(const Span&) = delete;
    Span& operator=(const Span&) = delete;
    ~Span() = default;

    const SpanContext& Context() const noexcept { return context_; }
    // True while the span is sampled and not yet ended.
    bool IsRecording() const noexcept { return data_ != nullptr; }

    void AddAttribute(std::string_view key, std::string_view value);
    void SetStatus(std::int32_t code, std::string message);
    // Hands a sampled span to every registered exporter; ending twice does nothing.
    // A span dropped without End() is not exported.
    void End();

  private:
    Span(SpanContext context, std::unique_ptr<SpanData> data) noexcept
        : context_(std::move(context)), data_(std::move(data)) {}
    friend Span StartSpan(std::string_view name);
    friend Span StartSpanWithRemoteParent(std::string_view name, const SpanContext& parent);

    SpanContext context_;
    std::unique_ptr<SpanData> data_;
};

// A span that begins a new trace.
Span StartSpan(std::string_view name);
// A span in the trace of `parent`, a context received from another process:
// it keeps the parent's trace id, options and trace state and gets its own span id.
Span StartSpanWithRemoteParent(std::string_view name, const SpanContext& parent);

// Process-wide settings; an absent field leaves the current setting as it is.
struct Config {
    std::optional<Sampler> defaultSampler;
    bool operator==(const Config&) const = default;
};
void ApplyConfig(const Config& config);

// The sampler new spans consult; until replaced, it samples 1 in 10,000 traces.
Sampler DefaultSampler() noexcept;

// From now on `exporter` receives every sampled span that ends. Exporters are
// never removed; a null exporter is ignored.
void RegisterExporter(std::shared_ptr<Exporter> exporter);

}  // namespace platform::trace
