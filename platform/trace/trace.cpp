#include "platform/trace/trace.h"

#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>
#include <random>

namespace platform::trace {

namespace {

// 2^63: every 63-bit value lies below it.
constexpr std::uint64_t kAlwaysBound = std::uint64_t{1} << 63;

// xoshiro256** seeded once per thread: ids need to be unpredictable enough
// not to collide, not to be secret, and must not cost a lock or a system call.
class FastRandom {
  public:
    FastRandom() {
        std::random_device device;
        std::uint64_t seed = (std::uint64_t{device()} << 32) ^ device();
        for (auto& word : state_) word = SplitMix64(seed);
    }

    std::uint64_t Next() noexcept {
        // The result and t both come from the old state_[1], so they must be taken before the xors
        // change it.
        const std::uint64_t result = std::rotl(state_[1] * 5, 7) * 9;
        const std::uint64_t t = state_[1] << 17;
        state_[2] ^= state_[0];
        state_[3] ^= state_[1];
        state_[1] ^= state_[2];
        state_[0] ^= state_[3];
        state_[2] ^= t;
        state_[3] = std::rotl(state_[3], 45);
        return result;
    }

  private:
    static std::uint64_t SplitMix64(std::uint64_t& x) noexcept {
        std::uint64_t z = (x += 0x9e3779b97f4a7c15);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
        z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
        return z ^ (z >> 31);
    }

    std::uint64_t state_[4];
};

FastRandom& ThreadRandom() {
    thread_local FastRandom random;
    return random;
}

TraceID NewTraceID() {
    TraceID id{};
    auto& random = ThreadRandom();
    // The id starts as zero, so the loop runs at least once, and it draws again in the rare case
    // of a zero result, which would mean "no trace".
    while (id == TraceID{}) {
        const std::uint64_t words[2] = {random.Next(), random.Next()};
        std::memcpy(id.data(), words, id.size());
    }
    return id;
}

SpanID NewSpanID() {
    SpanID id{};
    auto& random = ThreadRandom();
    while (id == SpanID{}) {
        const std::uint64_t word = random.Next();
        std::memcpy(id.data(), &word, id.size());
    }
    return id;
}

// Exporters form a list that only grows: readers walk it with acquire loads
// and never wait, a writer appends under the mutex. Nodes are never freed.
struct ExporterNode {
    explicit ExporterNode(std::shared_ptr<Exporter> e) : exporter(std::move(e)) {}
    const std::shared_ptr<Exporter> exporter;
    std::atomic<ExporterNode*> next{nullptr};
};

struct Registry {
    std::atomic<Sampler> sampler{Sampler::ProbabilitySampler(1e-4)};
    std::atomic<ExporterNode*> firstExporter{nullptr};
    std::mutex appendMutex;
    // Points at the empty link that ends the list: firstExporter at first, then the last node's
    // next. Appending thus needs no walk and no special case for an empty list.
    std::atomic<ExporterNode*>* appendAt = &firstExporter;  // guarded by appendMutex
};
// With a lock inside the atomic, every span start would contend for it.
static_assert(std::atomic<Sampler>::is_always_lock_free);

// Never destroyed: spans may still end on other threads while the process exits,
// and registered exporters live for the whole process.
Registry& GetRegistry() {
    static Registry* const instance = new Registry();
    return *instance;
}

// Gives `context` its span id and sampled bit; a sampled span gets its record.
std::unique_ptr<SpanData> NewSpanData(std::string_view name, SpanContext& context,
                                      bool parentSampled, const SpanID& parentSpanID,
                                      bool hasRemoteParent) {
    context.spanID = NewSpanID();
    const Sampler sampler = GetRegistry().sampler.load(std::memory_order_acquire);
    const bool sampled = sampler.ShouldSample(parentSampled, context.traceID);
    if (sampled) {
        context.traceOptions |= kSampledOption;
    } else {
        context.traceOptions &= ~kSampledOption;
    }
    if (!sampled) return nullptr;
    auto data = std::make_unique<SpanData>();
    data->name = name;
    data->traceID = context.traceID;
    data->spanID = context.spanID;
    data->parentSpanID = parentSpanID;
    data->hasRemoteParent = hasRemoteParent;
    data->startTime = std::chrono::system_clock::now();
    return data;
}

}  // namespace

Sampler Sampler::AlwaysSample() noexcept { return Sampler(kAlwaysBound); }

Sampler Sampler::NeverSample() noexcept { return Sampler(kNeverBound); }

Sampler Sampler::ProbabilitySampler(double fraction) noexcept {
    if (!(fraction > 0)) return Sampler(0);  // NaN included
    if (fraction >= 1) return AlwaysSample();
    // Truncates to a whole bound: 0.5 gives 2^62. Even the largest double below 1 gives 2^63 -
    // 1024, still under the bound of AlwaysSample.
    return Sampler(static_cast<std::uint64_t>(std::ldexp(fraction, 63)));
}

// The order of the checks matters: the never sampler has to refuse before a sampled parent can
// force a yes. A bound of 0 refuses new traces but still follows such a parent.
bool Sampler::ShouldSample(bool parentSampled, const TraceID& traceID) const noexcept {
    if (bound_ == kNeverBound) return false;
    if (parentSampled) return true;
    std::uint64_t leading = 0;
    // Reads the first byte as the most significant whatever the host's byte order, so hosts agree
    // on a trace.
    for (std::size_t i = 0; i < 8; ++i) leading = (leading << 8) | traceID[i];
    return (leading >> 1) < bound_;
}

void Span::AddAttribute(std::string_view key, std::string_view value) {
    if (data_) data_->attributes.push_back(Attribute{std::string(key), std::string(value)});
}

void Span::SetStatus(std::int32_t code, std::string message) {
    if (data_) data_->status = Status{code, std::move(message)};
}

void Span::End() {
    if (!data_) return;
    // Taking the record out first makes the span stop recording before exporters run, and a second
    // End finds nothing. The local owner keeps the data alive until the last exporter returns.
    const std::unique_ptr<SpanData> data = std::move(data_);
    data->endTime = std::chrono::system_clock::now();
    for (auto* node = GetRegistry().firstExporter.load(std::memory_order_acquire); node;
         node = node->next.load(std::memory_order_acquire)) {
        node->exporter->ExportSpan(*data);
    }
}

Span StartSpan(std::string_view name) {
    SpanContext context;
    context.traceID = NewTraceID();
    auto data = NewSpanData(name, context, false, SpanID{}, false);
    return Span(std::move(context), std::move(data));
}

Span StartSpanWithRemoteParent(std::string_view name, const SpanContext& parent) {
    // The copy carries over the trace id, the trace state and the other option bits; NewSpanData
    // then changes just the span id and the sampled bit.
    SpanContext context = parent;
    auto data = NewSpanData(name, context, parent.IsSampled(), parent.spanID, true);
    return Span(std::move(context), std::move(data));
}

void ApplyConfig(const Config& config) {
    if (config.defaultSampler) {
        GetRegistry().sampler.store(*config.defaultSampler, std::memory_order_release);
    }
}

Sampler DefaultSampler() noexcept { return GetRegistry().sampler.load(std::memory_order_acquire); }

// Registering the same exporter twice adds two nodes, so it would receive each span twice.
void RegisterExporter(std::shared_ptr<Exporter> exporter) {
    if (!exporter) return;
    auto& r = GetRegistry();
    auto* node = new ExporterNode(std::move(exporter));
    std::lock_guard lock(r.appendMutex);
    // The release store publishes a finished node: a reader that sees the pointer also sees the
    // exporter in it.
    r.appendAt->store(node, std::memory_order_release);
    r.appendAt = &node->next;
}

}  // namespace platform::trace
