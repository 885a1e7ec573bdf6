#include "platform/trace/trace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/trace/recording_exporter.h"

namespace {

using platform::trace::Attribute;
using platform::trace::Config;
using platform::trace::Sampler;
using platform::trace::SpanContext;
using platform::trace::SpanData;
using platform::trace::SpanID;
using platform::trace::TraceID;
using platform::trace::TraceState;
using platform::trace::recording::Recorder;

// Read before any test can replace it.
const Sampler kInitialSampler = platform::trace::DefaultSampler();

void UseSampler(Sampler sampler) { platform::trace::ApplyConfig(Config{sampler}); }

class Tracing : public ::testing::Test {
  protected:
    void SetUp() override { Recorder().Take(); }
    void TearDown() override { UseSampler(kInitialSampler); }
};

// A trace id whose leading 8 bytes hold `leading`, most significant first.
TraceID TraceIDLeading(std::uint64_t leading) {
    TraceID id{};
    for (int i = 7; i >= 0; --i, leading >>= 8) id[i] = static_cast<std::uint8_t>(leading);
    id[15] = 1;
    return id;
}

TEST(Sampler, DefaultIsOneInTenThousandAndDecisionsFollowTheTraceID) {
    EXPECT_EQ(kInitialSampler, Sampler::ProbabilitySampler(1e-4));

    // 1e-4 of 2^63, rounded down: ids whose leading 63 bits lie below it are sampled.
    const std::uint64_t bound = 922337203685477;
    struct Case {
        const char* name;
        Sampler sampler;
        bool parentSampled;
        TraceID traceID;
        bool sampled;
    };
    const Case cases[] = {
        {"always", Sampler::AlwaysSample(), false, TraceIDLeading(~0ull), true},
        {"never", Sampler::NeverSample(), false, TraceIDLeading(0), false},
        {"never ignores a sampled parent", Sampler::NeverSample(), true, TraceIDLeading(0), false},
        {"zero probability", Sampler::ProbabilitySampler(0), false, TraceIDLeading(0), false},
        {"zero probability follows a sampled parent", Sampler::ProbabilitySampler(0), true,
         TraceIDLeading(~0ull), true},
        {"probability just below the bound", Sampler::ProbabilitySampler(1e-4), false,
         TraceIDLeading((bound - 1) << 1), true},
        {"probability at the bound", Sampler::ProbabilitySampler(1e-4), false,
         TraceIDLeading(bound << 1), false},
        {"last bit ignored", Sampler::ProbabilitySampler(1e-4), false,
         TraceIDLeading(((bound - 1) << 1) | 1), true},
        {"half, low id", Sampler::ProbabilitySampler(0.5), false, TraceIDLeading(0x7fffull << 48),
         true},
        {"half, high id", Sampler::ProbabilitySampler(0.5), false, TraceIDLeading(0x8000ull << 48),
         false},
        {"above one clamps to always", Sampler::ProbabilitySampler(7), false, TraceIDLeading(~0ull),
         true},
        {"negative clamps to zero", Sampler::ProbabilitySampler(-1), false, TraceIDLeading(0),
         false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.sampler.ShouldSample(c.parentSampled, c.traceID), c.sampled) << c.name;
    }
    EXPECT_EQ(Sampler::ProbabilitySampler(1), Sampler::AlwaysSample());
    EXPECT_NE(Sampler::ProbabilitySampler(0), Sampler::NeverSample());
}

TEST_F(Tracing, SampledRootSpanIsExportedOnceWithItsRecord) {
    UseSampler(Sampler::AlwaysSample());
    auto span = platform::trace::StartSpan("/v1.0/state/key");
    const SpanContext context = span.Context();
    EXPECT_TRUE(span.IsRecording());
    EXPECT_TRUE(context.IsSampled());
    EXPECT_EQ(context.traceOptions, 1u);
    EXPECT_TRUE(context.HasTraceID());
    EXPECT_NE(context.spanID, SpanID{});
    EXPECT_FALSE(context.traceState);

    const auto before = std::chrono::system_clock::now();
    span.AddAttribute("b", "2");
    span.AddAttribute("a", "1");
    span.AddAttribute("b", "3");
    span.SetStatus(5, "first");
    span.SetStatus(13, "HTTP/1.1 500 Internal Server Error\r\n\r\n");
    span.End();
    const auto after = std::chrono::system_clock::now();
    EXPECT_FALSE(span.IsRecording());
    span.AddAttribute("late", "x");
    span.SetStatus(0, "late");
    span.End();

    const auto spans = Recorder().Take();
    ASSERT_EQ(spans.size(), 1u);
    const SpanData& data = spans[0];
    EXPECT_EQ(data.name, "/v1.0/state/key");
    EXPECT_EQ(data.traceID, context.traceID);
    EXPECT_EQ(data.spanID, context.spanID);
    EXPECT_EQ(data.parentSpanID, SpanID{});
    EXPECT_FALSE(data.hasRemoteParent);
    EXPECT_LE(data.startTime, data.endTime);
    EXPECT_LE(before, data.endTime);
    EXPECT_LE(data.endTime, after);
    EXPECT_EQ(data.attributes, (std::vector<Attribute>{{"b", "2"}, {"a", "1"}, {"b", "3"}}));
    EXPECT_EQ(data.status.code, 13);
    EXPECT_EQ(data.status.message, "HTTP/1.1 500 Internal Server Error\r\n\r\n");
}

TEST_F(Tracing, UnsampledSpanRecordsNothingButHasIDs) {
    UseSampler(Sampler::NeverSample());
    auto span = platform::trace::StartSpan("quiet");
    EXPECT_FALSE(span.IsRecording());
    EXPECT_EQ(span.Context().traceOptions, 0u);
    EXPECT_TRUE(span.Context().HasTraceID());
    EXPECT_NE(span.Context().spanID, SpanID{});
    span.AddAttribute("k", "v");
    span.SetStatus(3, "m");
    span.End();
    EXPECT_TRUE(Recorder().Take().empty());
}

TEST_F(Tracing, SpanUnderRemoteParentContinuesItsTrace) {
    SpanContext parent;
    parent.traceID = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                      0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    parent.spanID = {0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6, 0x07, 0x18};
    parent.traceState = TraceState{{{"vendor", "x"}}};

    struct Case {
        const char* name;
        Sampler sampler;
        std::uint32_t parentOptions;
        std::uint32_t childOptions;  // other bits travel unchanged
    };
    const Case cases[] = {
        {"sampled parent, probability zero", Sampler::ProbabilitySampler(0), 0x7, 0x7},
        {"unsampled parent, probability zero", Sampler::ProbabilitySampler(0), 0x6, 0x6},
        {"unsampled parent, always", Sampler::AlwaysSample(), 0x0, 0x1},
        {"sampled parent, never", Sampler::NeverSample(), 0x3, 0x2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UseSampler(c.sampler);
        parent.traceOptions = c.parentOptions;
        auto span = platform::trace::StartSpanWithRemoteParent("child", parent);
        const SpanContext context = span.Context();
        EXPECT_EQ(context.traceID, parent.traceID);
        EXPECT_NE(context.spanID, parent.spanID);
        EXPECT_NE(context.spanID, SpanID{});
        EXPECT_EQ(context.traceOptions, c.childOptions);
        EXPECT_EQ(context.traceState, parent.traceState);
        span.End();

        const auto spans = Recorder().Take();
        if (!context.IsSampled()) {
            EXPECT_TRUE(spans.empty());
            continue;
        }
        ASSERT_EQ(spans.size(), 1u);
        EXPECT_EQ(spans[0].name, "child");
        EXPECT_EQ(spans[0].traceID, parent.traceID);
        EXPECT_EQ(spans[0].spanID, context.spanID);
        EXPECT_EQ(spans[0].parentSpanID, parent.spanID);
        EXPECT_TRUE(spans[0].hasRemoteParent);
    }
}

TEST_F(Tracing, IDsAreDistinctAndNeverZero) {
    UseSampler(Sampler::NeverSample());
    std::set<TraceID> traces;
    std::set<SpanID> spans;
    constexpr int kSpans = 10000;
    for (int i = 0; i < kSpans; ++i) {
        auto span = platform::trace::StartSpan("id");
        traces.insert(span.Context().traceID);
        spans.insert(span.Context().spanID);
    }
    EXPECT_EQ(traces.size(), std::size_t{kSpans});
    EXPECT_EQ(spans.size(), std::size_t{kSpans});
    EXPECT_FALSE(traces.contains(TraceID{}));
    EXPECT_FALSE(spans.contains(SpanID{}));
}

TEST_F(Tracing, ConfigWithoutSamplerKeepsTheCurrentOne) {
    UseSampler(Sampler::AlwaysSample());
    platform::trace::ApplyConfig(Config{});
    EXPECT_EQ(platform::trace::DefaultSampler(), Sampler::AlwaysSample());
    UseSampler(Sampler::NeverSample());
    EXPECT_EQ(platform::trace::DefaultSampler(), Sampler::NeverSample());
}

TEST_F(Tracing, NullExporterIsIgnored) {
    UseSampler(Sampler::AlwaysSample());
    platform::trace::RegisterExporter(nullptr);
    platform::trace::StartSpan("after null").End();
    EXPECT_EQ(Recorder().Take().size(), 1u);
}

// Counts the spans it gets and checks each is whole.
class Counter : public platform::trace::Exporter {
  public:
    // Runs on the worker threads, several at once, hence the atomics. The values tested are those
    // the workers set: the name, two attributes and code 7.
    void ExportSpan(const SpanData& span) noexcept override {
        if (span.name != "worker" || span.attributes.size() != 2 || span.status.code != 7) {
            broken.fetch_add(1, std::memory_order_relaxed);
        }
        // Relaxed order is enough, because the test reads the totals after joining the threads,
        // and the join makes their writes visible.
        count.fetch_add(1, std::memory_order_relaxed);
    }
    std::atomic<long> count{0};
    std::atomic<long> broken{0};
};

TEST_F(Tracing, ThreadsStartAndEndSpansWhileSettingsChange) {
    UseSampler(Sampler::AlwaysSample());
    Recorder().Take();
    // Exporters registered before the workers start must get exactly the
    // spans that the workers saw sampled; later ones at most those.
    auto first = std::make_shared<Counter>();
    platform::trace::RegisterExporter(first);

    constexpr int kWorkers = 6;
    constexpr int kSpansPerWorker = 3000;
    std::atomic<bool> workersDone{false};
    std::vector<long> sampledPerWorker(kWorkers, 0);
    std::vector<std::shared_ptr<Counter>> late;

    std::thread changer([&] {
        const Sampler samplers[] = {Sampler::NeverSample(), Sampler::ProbabilitySampler(0.5),
                                    Sampler::AlwaysSample()};
        for (int round = 0; !workersDone.load(std::memory_order_acquire); ++round) {
            UseSampler(samplers[round % 3]);
            if (round < 20) {
                late.push_back(std::make_shared<Counter>());
                platform::trace::RegisterExporter(late.back());
            }
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([w, &sampledPerWorker] {
            SpanContext parent;
            parent.traceID = TraceIDLeading(0x1234);
            parent.spanID = {1, 2, 3, 4, 5, 6, 7, 8};
            parent.traceOptions = w % 2;
            for (int i = 0; i < kSpansPerWorker; ++i) {
                auto span = i % 2 ? platform::trace::StartSpan("worker")
                                  : platform::trace::StartSpanWithRemoteParent("worker", parent);
                span.AddAttribute("worker", std::to_string(w));
                span.AddAttribute("index", std::to_string(i));
                span.SetStatus(7, "denied");
                if (span.Context().IsSampled()) ++sampledPerWorker[w];
                span.End();
            }
        });
    }
    for (auto& worker : workers) worker.join();
    workersDone.store(true, std::memory_order_release);
    changer.join();

    long sampled = 0;
    for (long n : sampledPerWorker) sampled += n;
    EXPECT_EQ(first->count.load(), sampled);
    EXPECT_EQ(first->broken.load(), 0);
    for (const auto& counter : late) {
        EXPECT_LE(counter->count.load(), sampled);
        EXPECT_EQ(counter->broken.load(), 0);
    }
    EXPECT_EQ(Recorder().Take().size(), static_cast<std::size_t>(sampled));
}

}  // namespace
