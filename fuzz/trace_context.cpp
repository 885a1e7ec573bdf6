// Fuzz target: the trace-context header. Any value reads without failing,
// and what it reads survives being written and read again unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "pkg/diagnostics/tracing.h"

namespace {

constexpr std::size_t kMaxInput = 1024;

using fuzz::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kMaxInput) return 0;
    using runtime::diagnostics::DeserializeSpanContext;
    using runtime::diagnostics::SerializeSpanContext;

    const std::string_view header(reinterpret_cast<const char*>(data), size);
    const platform::trace::SpanContext read = DeserializeSpanContext(header);
    // The header never carries a trace state.
    Check(!read.traceState.has_value());

    const std::string written = SerializeSpanContext(read);
    Check(DeserializeSpanContext(written) == read);
    Check(SerializeSpanContext(DeserializeSpanContext(written)) == written);
    // "<16 hex>;<32 hex>;<decimal>".
    Check(written.size() >= 16 + 1 + 32 + 1 + 1 && written[16] == ';' && written[49] == ';');
    return 0;
}
