#include "components/exporters/trace_status_exporter.h"

#include <charconv>
#include <limits>

namespace runtime::exporters {

void TraceStatusExporter::ExportSpan(const platform::trace::SpanData& span) noexcept {
    if (!buffer_) return;
    // Formatted on the stack: spans end on the server's hot path.
    char digits[std::numeric_limits<decltype(span.status.code)>::digits10 + 3];
    const auto end = std::to_chars(digits, digits + sizeof digits, span.status.code).ptr;
    try {
        buffer_->Set(std::string_view(digits, static_cast<std::size_t>(end - digits)));
    } catch (...) {
        // Only a failing lock can throw here; a lost status must not end the process.
    }
}

}  // namespace runtime::exporters
