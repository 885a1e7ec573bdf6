// Request tracing for HTTP handlers: every request served through the
// middleware runs in a server span that continues the caller's trace from
// "X-Correlation-ID", hands its own context on in that request header, and
// ends with a status taken from the answer.
#pragma once

#include <cstdint>

#include "pkg/config/configuration.h"
#include "platform/http/request_context.h"
#include "platform/http/server.h"
#include "platform/trace/trace.h"

namespace runtime::diagnostics {

// The span started for one request. Our tracing library carries no ambient
// execution context: the span is its own context, so it is held here directly.
struct TracerSpan {
    platform::trace::Span Span;
    // The span's context as it stood once the request attributes were added.
    platform::trace::SpanContext SpanContext;
};

// Wraps `next` so that each request is traced; `spec` is copied here. Only
// `ExpandParams` and `IncludeBody` are read: whether to trace at all is the
// caller's choice of installing the middleware, so `Enabled` is not consulted.
// The span ends on every way out, also when `next` throws; the exception goes
// on to the server. Nothing is added to the answer.
platform::http::Handler TracingHTTPMiddleware(runtime::config::TracingSpec spec,
                                              platform::http::Handler next);

// Starts the span of the request in `c`, named by its path: under the context in
// its "X-Correlation-ID" header when that names a trace, as a new trace
// otherwise, then annotates it.
TracerSpan TraceSpanFromHTTPContext(const platform::http::RequestContext& c,
                                    const runtime::config::TracingSpec& spec);

// Adds the request's user values and headers (with `expandParams`) and its body
// as "data" (with `includeBody`) to `span` as text attributes, in that order.
void addAnnotations(const platform::http::RequestContext& ctx, platform::trace::Span& span,
                    bool expandParams, bool includeBody);

// The span status code (a gRPC code) for an HTTP status; statuses without a
// counterpart keep their own number.
std::int32_t projectStatusCode(int code) noexcept;

}  // namespace runtime::diagnostics
