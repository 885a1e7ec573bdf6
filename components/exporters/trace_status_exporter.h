// An exporter that keeps the status code of the latest ended span, in decimal,
// in a shared text: how the traced tests see what status their request's span
// ended with.
#pragma once

#include <memory>

#include "components/exporters/exporters.h"
#include "platform/trace/trace.h"

namespace runtime::exporters {

class TraceStatusExporter final : public platform::trace::Exporter {
  public:
    // A null buffer makes an exporter that writes nothing.
    explicit TraceStatusExporter(std::shared_ptr<TraceStatusBuffer> buffer)
        : buffer_(std::move(buffer)) {}

    // Each span overwrites what the one before it wrote.
    void ExportSpan(const platform::trace::SpanData& span) noexcept override;

  private:
    const std::shared_ptr<TraceStatusBuffer> buffer_;
};

}  // namespace runtime::exporters
