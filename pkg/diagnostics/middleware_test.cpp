#include "pkg/diagnostics/middleware.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pkg/diagnostics/tracing.h"
#include "platform/http/client.h"
#include "platform/http/test_support.h"
#include "platform/trace/recording_exporter.h"

namespace {

using platform::http::Client;
using platform::http::Header;
using platform::http::RequestContext;
using platform::http::fixtures::Exchange;
using platform::http::fixtures::ServingListener;
using platform::trace::Attribute;
using platform::trace::Sampler;
using platform::trace::SpanContext;
using platform::trace::SpanData;
using platform::trace::SpanID;
using platform::trace::Status;
using platform::trace::TraceID;
using platform::trace::recording::Recorder;
using runtime::config::TracingSpec;
using runtime::diagnostics::DeserializeSpanContext;
using runtime::diagnostics::projectStatusCode;
using runtime::diagnostics::SerializeSpanContext;
using runtime::diagnostics::TracingHTTPMiddleware;

// The ids are hex text: 32 digits for the 16-byte trace id and 16 digits for the 8-byte span id.
// The header puts the span id first, then the trace id, then the option bits.
constexpr std::string_view kCallerTrace = "00112233445566778899aabbccddeeff";
constexpr std::string_view kCallerSpan = "a1b2c3d4e5f60718";
// A caller's sampled context as it arrives in the header.
const std::string kCaller = std::string(kCallerSpan) + ";" + std::string(kCallerTrace) + ";1";

void useSampler(Sampler sampler) { platform::trace::ApplyConfig({sampler}); }

// Sampling is switched on so that the spans are recorded and exported; without it the recorder
// would stay empty and the size checks would fail.
class TracingMiddleware : public ::testing::Test {
  protected:
    void SetUp() override {
        useSampler(Sampler::AlwaysSample());
        // Drops spans left over from earlier tests, so that the counts cover only this one.
        Recorder().Take();
    }
    void TearDown() override { useSampler(previousSampler_); }

  private:
    // Read while the fixture is constructed, which GoogleTest does before SetUp, so it holds the
    // sampler from before the test changed it.
    const Sampler previousSampler_ = platform::trace::DefaultSampler();
};

// The context an exported span hands on, as the sampler in use marks it.
std::string headerOf(const SpanData& span) {
    // Fits spans whose only option bit is the sampled one. A parent with further bits, as in
    // ParentOptionBitsTravelOn, hands on more than this sets.
    SpanContext ctx;
    ctx.traceID = span.traceID;
    ctx.spanID = span.spanID;
    ctx.traceOptions = platform::trace::kSampledOption;
    return SerializeSpanContext(ctx);
}

// What the wrapped handler saw, written on the server's thread.
struct Seen {
    std::mutex mutex;
    std::string correlationID;
    std::vector<std::string> headerNames;

    // Copies the header value and names into strings the test owns, as they are read after the
    // request is over. Clearing first keeps names of the previous request out of the list.
    void record(const RequestContext& c) {
        std::lock_guard lock(mutex);
        correlationID = c.RequestHeader("X-Correlation-ID");
        headerNames.clear();
        c.VisitRequestHeaders(
            [&](std::string_view name, std::string_view) { headerNames.emplace_back(name); });
    }
};

// A trace is continued when the header holds a non-zero trace id, whatever the state of its span
// id. For "12zz" the digits up to the first bad one count, giving a span id of 12 followed by zero
// bytes. An empty header, a zero trace id or a lone span id starts a new trace with no parent.
TEST_F(TracingMiddleware, CarriesTheServerSpanInTheRequestHeader) {
    const SpanID zeroSpan{};
    struct Case {
        const char* name;
        std::optional<std::string> incoming;
        bool continuesTrace;
        SpanID parentSpan;
    };
    const Case cases[] = {
        {"no header starts a trace", std::nullopt, false, zeroSpan},
        {"empty header starts a trace", "", false, zeroSpan},
        {"valid header continues its trace", kCaller, true, DeserializeSpanContext(kCaller).spanID},
        {"broken span id continues the trace", "12zz;" + std::string(kCallerTrace) + ";1", true,
         SpanID{0x12}},
        {"zero trace id starts a trace",
         std::string(kCallerSpan) + ";00000000000000000000000000000000;1", false, zeroSpan},
        {"one part names no trace", std::string(kCallerSpan), false, zeroSpan},
    };

    // One server and one client serve all the cases, and Seen is overwritten by each request, so
    // the checks on it have to come before the next one is sent.
    Seen seen;
    ServingListener serving(TracingHTTPMiddleware(TracingSpec{}, [&](RequestContext& c) {
        seen.record(c);
        c.SetResponseBody(std::string_view("ok"));
    }));
    Client client = serving.NewClient();

    for (const auto& c : cases) {
        // X-Before and X-After stand on either side of the correlation header, which makes its
        // position visible in the list of names.
        std::vector<Header> headers = {{"X-Before", "b"}};
        if (c.incoming) headers.push_back({"X-Correlation-ID", *c.incoming});
        headers.push_back({"X-After", "a"});
        const auto answer = client.Do(
            {"GET", "http://localhost/v1.0/state/my%20key?consistency=strong", headers, {}});
        ASSERT_TRUE(answer.error.Ok()) << c.name << ": " << answer.error.Text();
        EXPECT_EQ(answer.value.status, 200) << c.name;
        // The middleware rewrites the header on the request only, so the answer must not carry it.
        EXPECT_EQ(answer.value.HeaderValue("X-Correlation-ID"), "") << c.name;

        const std::vector<SpanData> spans = Recorder().Take();
        ASSERT_EQ(spans.size(), 1u) << c.name;
        const SpanData& span = spans[0];
        // The span is named by the decoded path: %20 has become a space and the query string is
        // gone.
        EXPECT_EQ(span.name, "/v1.0/state/my key") << c.name;
        EXPECT_EQ(span.hasRemoteParent, c.continuesTrace) << c.name;
        EXPECT_EQ(span.parentSpanID, c.parentSpan) << c.name;
        EXPECT_NE(span.spanID, c.parentSpan) << c.name;
        if (c.continuesTrace) {
            EXPECT_EQ(span.traceID, DeserializeSpanContext(kCaller).traceID) << c.name;
        } else {
            // A new trace must have a real id, and one that is not the caller's.
            EXPECT_NE(span.traceID, TraceID{}) << c.name;
            EXPECT_NE(span.traceID, DeserializeSpanContext(kCaller).traceID) << c.name;
        }

        // Replaced where it stood, or added after the other headers.
        const std::vector<std::string> replaced = {
            "Host", "User-Agent", "X-Before", "X-Correlation-Id", "X-After", "Accept-Encoding"};
        // Host and User-Agent come before the test's own headers and Accept-Encoding after them.
        // The correlation header is sent with "ID" but listed as "Id"; lookups still find it under
        // the first spelling.
        const std::vector<std::string> added = {"Host",    "User-Agent",      "X-Before",
                                                "X-After", "Accept-Encoding", "X-Correlation-Id"};
        std::lock_guard lock(seen.mutex);
        EXPECT_EQ(seen.correlationID, headerOf(span)) << c.name;
        EXPECT_EQ(seen.headerNames, c.incoming ? replaced : added) << c.name;
    }
}

// The parent's options are 6, binary 110, without the sampled bit. The sampler adds that bit and
// leaves the others, so 7 is handed on.
TEST_F(TracingMiddleware, ParentOptionBitsTravelOn) {
    RequestContext c;
    c.SetRequestHeader("X-Correlation-ID",
                       std::string(kCallerSpan) + ";" + std::string(kCallerTrace) + ";6");
    std::string rewritten;
    TracingHTTPMiddleware(
        {}, [&](RequestContext& ctx) { rewritten = ctx.RequestHeader("X-Correlation-ID"); })(c);
    const std::vector<SpanData> spans = Recorder().Take();
    ASSERT_EQ(spans.size(), 1u);
    const SpanContext handedOn = DeserializeSpanContext(rewritten);
    EXPECT_EQ(handedOn.spanID, spans[0].spanID);
    EXPECT_EQ(handedOn.traceOptions, 7u);
}

// Six statuses are translated to gRPC codes and the others keep their number, such as 204 or 503.
// With no status set the answer counts as 200, which gives 0.
TEST_F(TracingMiddleware, SpanStatusCodeFollowsTheAnswerStatus) {
    struct Case {
        std::optional<int> status;  // none: the handler sets no status
        std::int32_t code;
    };
    const Case cases[] = {
        {200, 0},   {201, 0},   {400, 3},   {403, 7},   {404, 5},          {500, 13},
        {204, 204}, {401, 401}, {503, 503}, {302, 302}, {std::nullopt, 0},
    };
    for (const auto& c : cases) {
        const std::string name = c.status ? std::to_string(*c.status) : "unset";
        // The mapping is also called directly, which needs a number; the unset case can only be
        // seen through the middleware.
        if (c.status) {
            EXPECT_EQ(projectStatusCode(*c.status), c.code) << name;
        }

        RequestContext bare;
        TracingHTTPMiddleware({}, [&](RequestContext& ctx) {
            if (c.status) ctx.SetStatus(*c.status);
        })(bare);
        const std::vector<SpanData> spans = Recorder().Take();
        ASSERT_EQ(spans.size(), 1u) << name;
        EXPECT_EQ(spans[0].status.code, c.code) << name;
    }
}

TEST_F(TracingMiddleware, SpanStatusMessageIsTheAnswerAsSent) {
    struct Case {
        const char* name;
        std::function<void(RequestContext&)> answer;
        std::int32_t code;
        std::string message;
    };
    const Case cases[] = {
        {"error answer",
         [](RequestContext& c) {
             c.SetStatus(500);
             c.SetContentType("application/json");
             c.SetResponseHeader("X-Detail", "d");
             c.SetResponseBody(
                 std::string_view(R"({"errorCode":"ERR_STATE_GET","message":"failed"})"));
         },
         13,
         "HTTP/1.1 500 Internal Server Error\r\n"
         "Content-Type: application/json\r\n"
         "X-Detail: d\r\n"
         "Content-Length: 48\r\n"
         "Connection: close\r\n"
         "\r\n"
         R"({"errorCode":"ERR_STATE_GET","message":"failed"})"},
        {"no content keeps its body off the wire",
         [](RequestContext& c) {
             c.SetStatus(204);
             c.SetResponseBody(std::string_view("dropped"));
         },
         204, "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"},
        {"unset status", [](RequestContext& c) { c.SetResponseBody(std::string_view("plain")); }, 0,
         "HTTP/1.1 200 OK\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n"
         "Content-Length: 5\r\n"
         "Connection: close\r\n"
         "\r\n"
         "plain"},
    };
    for (const auto& c : cases) {
        ServingListener serving(TracingHTTPMiddleware({}, c.answer));
        const std::string wire = Exchange(serving.Listener(),
                                          "GET /v1.0/state/key HTTP/1.1\r\n"
                                          "Host: localhost\r\n"
                                          "Connection: close\r\n\r\n");
        const std::vector<SpanData> spans = Recorder().Take();
        ASSERT_EQ(spans.size(), 1u) << c.name;
        EXPECT_EQ(spans[0].status.code, c.code) << c.name;
        EXPECT_EQ(spans[0].status.message, c.message) << c.name;
        EXPECT_EQ(wire, c.message) << c.name;
    }
}

// The handler can set 1000, but rendering such an answer fails. The code has no mapping and stays
// 1000, and the error's text takes the place of the rendered answer.
TEST_F(TracingMiddleware, UnrenderableAnswerGivesTheFailureAsMessage) {
    RequestContext bare;
    TracingHTTPMiddleware({}, [](RequestContext& c) { c.SetStatus(1000); })(bare);
    const std::vector<SpanData> spans = Recorder().Take();
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].status, (Status{1000, "invalid status code 1000"}));
}

TEST_F(TracingMiddleware, AttributesFollowTheFlags) {
    // Attributes keep the order in which they are added: the route parameter first, then the
    // headers as they arrived, then the body. Content-Length is 5 for "hello".
    const std::vector<Attribute> params = {
        {"key", "my-key"},
        {"Host", "localhost"},
        {"Content-Length", "5"},
        {"User-Agent", std::string(platform::http::kDefaultUserAgent)},
        {"X-Correlation-Id", kCaller},  // as it came in, before the rewrite
        {"X-Custom", "v"},
        {"Accept-Encoding", "gzip"},
    };
    std::vector<Attribute> paramsAndBody = params;
    paramsAndBody.push_back({"data", "hello"});
    // Without a body there is no Content-Length header, yet data is still added with an empty
    // value, because the flag alone decides that.
    const std::vector<Attribute> paramsWithoutBody = {
        {"key", "my-key"},
        {"Host", "localhost"},
        {"User-Agent", std::string(platform::http::kDefaultUserAgent)},
        {"X-Correlation-Id", kCaller},
        {"X-Custom", "v"},
        {"Accept-Encoding", "gzip"},
        {"data", ""},
    };
    struct Case {
        const char* name;
        bool expandParams;
        bool includeBody;
        std::string body;
        std::vector<Attribute> attributes;
    };
    const Case cases[] = {
        {"both off", false, false, "hello", {}},
        {"params", true, false, "hello", params},
        {"body", false, true, "hello", {{"data", "hello"}}},
        {"both", true, true, "hello", paramsAndBody},
        {"empty body", true, true, "", paramsWithoutBody},
    };
    for (const auto& c : cases) {
        TracingSpec spec;
        spec.ExpandParams = c.expandParams;
        spec.IncludeBody = c.includeBody;
        // Declared before the listener, whose handler refers to it, so it is destroyed after the
        // listener.
        auto traced = TracingHTTPMiddleware(spec, [](RequestContext&) {});
        // A router in front attaches its route parameters before tracing runs.
        ServingListener serving([&traced](RequestContext& ctx) {
            ctx.SetUserValue("key", "my-key");
            traced(ctx);
        });
        const auto answer =
            serving.NewClient().Do({"POST",
                                    "http://localhost/v1.0/state/my-key",
                                    {{"X-Correlation-ID", kCaller}, {"X-Custom", "v"}},
                                    c.body});
        ASSERT_TRUE(answer.error.Ok()) << c.name << ": " << answer.error.Text();
        const std::vector<SpanData> spans = Recorder().Take();
        ASSERT_EQ(spans.size(), 1u) << c.name;
        EXPECT_EQ(spans[0].attributes, c.attributes) << c.name;
    }
}

// Enabled is not consulted by the middleware: with false as with true, the handler runs, sees a
// correlation header and leaves one span.
TEST_F(TracingMiddleware, TracesWhateverEnabledHolds) {
    for (bool enabled : {false, true}) {
        TracingSpec spec;
        spec.Enabled = enabled;
        RequestContext bare;
        bool called = false;
        TracingHTTPMiddleware(spec, [&](RequestContext& c) {
            called = true;
            EXPECT_NE(c.RequestHeader("X-Correlation-ID"), "") << enabled;
        })(bare);
        EXPECT_TRUE(called) << enabled;
        EXPECT_EQ(Recorder().Take().size(), 1u) << enabled;
    }
}

// The exception skips the code that sets the status from the answer, so the 404 is not recorded
// and the span keeps its default status. It is still exported, since a destructor ends it during
// unwinding.
TEST_F(TracingMiddleware, SpanEndsWhenTheHandlerThrows) {
    RequestContext bare;
    auto traced = TracingHTTPMiddleware({}, [](RequestContext& c) {
        c.SetStatus(404);
        throw std::runtime_error("handler failed");
    });
    EXPECT_THROW(traced(bare), std::runtime_error);
    const std::vector<SpanData> spans = Recorder().Take();
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].status, Status{});
}

// Nothing is exported, but the request still carries a usable context: the caller's trace id, a
// fresh span id, and options 0 although the caller sent 1.
TEST_F(TracingMiddleware, UnsampledRequestStillHandsOnItsContext) {
    useSampler(Sampler::NeverSample());
    RequestContext bare;
    bare.SetRequestHeader("X-Correlation-ID", kCaller);
    std::string rewritten;
    TracingHTTPMiddleware({}, [&](RequestContext& c) {
        rewritten = c.RequestHeader("X-Correlation-ID");
        c.SetStatus(500);
    })(bare);
    EXPECT_TRUE(Recorder().Take().empty());
    const SpanContext handedOn = DeserializeSpanContext(rewritten);
    EXPECT_EQ(handedOn.traceID, DeserializeSpanContext(kCaller).traceID);
    EXPECT_NE(handedOn.spanID, DeserializeSpanContext(kCaller).spanID);
    EXPECT_EQ(handedOn.traceOptions, 0u);
}

// Eight connections send 25 requests each, 200 spans in all. Each span must keep its own parent
// and hand on its own context while others are open.
TEST_F(TracingMiddleware, ConnectionsTraceAtOnce) {
    constexpr int kConnections = 8;
    constexpr int kRequests = 25;
    // Every connection's first request waits inside its span for all the
    // others, so that many spans are open together.
    std::latch allInFlight(kConnections);
    std::mutex mutex;
    std::map<std::string, std::string> handedOn;  // path -> rewritten header
    ServingListener serving(TracingHTTPMiddleware({}, [&](RequestContext& c) {
        // Waits before taking the mutex. Held during the wait, the lock would let one request
        // reach the latch and block the rest. The slash in "/0" matters: /c/3/10 ends in 0 too,
        // but must not arrive a second time.
        if (c.Path().ends_with("/0")) allInFlight.arrive_and_wait();
        std::lock_guard lock(mutex);
        handedOn[std::string(c.Path())] = c.RequestHeader("X-Correlation-ID");
    }));

    // The caller of request `i` on connection `t`: trace id by connection, span id by request.
    auto callerOf = [](int t, int i) {
        SpanContext ctx;
        // Adding 1 keeps the ids from being all zero. Connection 0 would otherwise send a zero
        // trace id, and its requests would start new traces instead of continuing this one.
        ctx.traceID[0] = static_cast<std::uint8_t>(t + 1);
        ctx.spanID[0] = static_cast<std::uint8_t>(i + 1);
        ctx.traceOptions = 1;
        return ctx;
    };
    std::vector<std::thread> threads;
    std::vector<int> failures(kConnections, 0);
    for (int t = 0; t < kConnections; ++t) {
        // The connection number is captured by value because the loop goes on changing it. What is
        // captured by reference outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            Client client = serving.NewClient();
            for (int i = 0; i < kRequests; ++i) {
                const auto answer =
                    client.Do({"GET",
                               "http://localhost/c/" + std::to_string(t) + "/" + std::to_string(i),
                               {{"X-Correlation-ID", SerializeSpanContext(callerOf(t, i))}},
                               {}});
                // Each thread writes only its own element, so the counters need no lock; they are
                // read after the joins.
                if (!answer.error.Ok() || answer.value.status != 200) ++failures[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures, std::vector<int>(kConnections, 0));

    const std::vector<SpanData> spans = Recorder().Take();
    EXPECT_EQ(spans.size(), std::size_t{kConnections * kRequests});
    std::lock_guard lock(mutex);
    // Spans come out in no fixed order, so the connection and request numbers are read back from
    // the path: /c/3/10 leads to callerOf(3, 10).
    for (const SpanData& span : spans) {
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(span.name.c_str(), "/c/%d/%d", &t, &i), 2) << span.name;
        const SpanContext caller = callerOf(t, i);
        EXPECT_EQ(span.traceID, caller.traceID) << span.name;
        EXPECT_EQ(span.parentSpanID, caller.spanID) << span.name;
        EXPECT_EQ(handedOn[span.name], headerOf(span)) << span.name;
    }
}

}  // namespace
