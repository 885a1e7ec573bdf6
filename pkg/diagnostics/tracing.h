// Request tracing: the trace context that travels between the runtime and its
// peers in the "X-Correlation-ID" request header.
#pragma once

#include <string>
#include <string_view>

#include "platform/trace/trace.h"

namespace runtime::diagnostics {

inline constexpr std::string_view kCorrelationIDHeader = "X-Correlation-ID";

// "<span id>;<trace id>;<trace options>": lower-case hex, two digits per byte,
// then the options in decimal. The trace state is not carried.
std::string SerializeSpanContext(const platform::trace::SpanContext& ctx);

// Reads a header value and never fails: hex is taken up to its first bad digit
// (missing bytes zero), bad options read as 0, options past 32 bits as the
// largest value, fields after the third are ignored and missing fields are zero.
// A value that names no trace yields a context whose HasTraceID() is false.
platform::trace::SpanContext DeserializeSpanContext(std::string_view ctx);

}  // namespace runtime::diagnostics
