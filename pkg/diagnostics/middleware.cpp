#include "pkg/diagnostics/middleware.h"

#include <string>
#include <string_view>
#include <utility>

#include "pkg/diagnostics/tracing.h"

namespace runtime::diagnostics {

namespace {

// Ends the span when the request's handling is left, by return or by exception.
class EndSpanOnExit {
  public:
    explicit EndSpanOnExit(platform::trace::Span& span) noexcept : span_(span) {}
    EndSpanOnExit(const EndSpanOnExit&) = delete;
    EndSpanOnExit& operator=(const EndSpanOnExit&) = delete;
    ~EndSpanOnExit() { span_.End(); }

  private:
    platform::trace::Span& span_;
};

}  // namespace

platform::http::Handler TracingHTTPMiddleware(runtime::config::TracingSpec spec,
                                              platform::http::Handler next) {
    return [spec = std::move(spec), next = std::move(next)](platform::http::RequestContext& c) {
        TracerSpan traced = TraceSpanFromHTTPContext(c, spec);
        const EndSpanOnExit endSpan(traced.Span);

        c.SetRequestHeader(kCorrelationIDHeader, SerializeSpanContext(traced.SpanContext));
        next(c);

        // Rendering copies the whole answer; a span that does not record drops
        // its status unseen, so it is spared the copy.
        if (!traced.Span.IsRecording()) return;
        const std::int32_t code = projectStatusCode(c.Status());
        platform::Result<std::string> rendered = c.RenderResponse();
        traced.Span.SetStatus(code,
                              rendered.error ? rendered.error.Text() : std::move(rendered.value));
    };
}

TracerSpan TraceSpanFromHTTPContext(const platform::http::RequestContext& c,
                                    const runtime::config::TracingSpec& spec) {
    platform::trace::Span span = [&c] {
        const std::string_view header = c.RequestHeader(kCorrelationIDHeader);
        if (!header.empty()) {
            // A context without a trace id cannot be continued: joining the
            // all-zero trace would tie together unrelated requests.
            const platform::trace::SpanContext parent = DeserializeSpanContext(header);
            if (parent.HasTraceID())
                return platform::trace::StartSpanWithRemoteParent(c.Path(), parent);
        }
        return platform::trace::StartSpan(c.Path());
    }();
    addAnnotations(c, span, spec.ExpandParams, spec.IncludeBody);
    platform::trace::SpanContext context = span.Context();
    return TracerSpan{std::move(span), std::move(context)};
}

void addAnnotations(const platform::http::RequestContext& ctx, platform::trace::Span& span,
                    bool expandParams, bool includeBody) {
    // Attributes of a span that does not record are dropped; skip the walk.
    if (!span.IsRecording()) return;
    if (expandParams) {
        ctx.VisitUserValues([&span](std::string_view name, std::string_view value) {
            span.AddAttribute(name, value);
        });
        ctx.VisitRequestHeaders([&span](std::string_view name, std::string_view value) {
            span.AddAttribute(name, value);
        });
    }
    if (includeBody) span.AddAttribute("data", ctx.Body());
}

std::int32_t projectStatusCode(int code) noexcept {
    switch (code) {
        case 200:
        case 201:
            return 0;  // OK
        case 400:
            return 3;  // INVALID_ARGUMENT
        case 403:
            return 7;  // PERMISSION_DENIED
        case 404:
            return 5;  // NOT_FOUND
        case 500:
            return 13;  // INTERNAL
        default:
            return code;
    }
}

}  // namespace runtime::diagnostics
