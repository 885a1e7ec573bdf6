// The native exporter set-up: from a few text settings, decides whether ended
// spans go to a tracing agent and, if so, creates and registers the agent
// exporter and makes the tracing library sample every span.
//
// Its effects are process-wide and permanent: each enabled Init registers one
// more exporter, none is ever removed, and the sampler stays at "always".
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "components/exporters/exporters.h"
#include "platform/error/error.h"
#include "platform/json/shape.h"
#include "platform/trace/agent/exporter.h"
#include "platform/trace/trace.h"

namespace runtime::exporters::native {

// The settings this set-up understands, all texts as given.
struct nativeExporterMetadata {
    std::string AgentEndpoint;  // host:port; empty means the agent exporter's default
    std::string Enabled;        // a boolean as text

    bool operator==(const nativeExporterMetadata&) const = default;
};

constexpr auto jsonShape(platform::json::Of<nativeExporterMetadata>) {
    using namespace platform::json;
    return fields(field("agentEndpoint", &nativeExporterMetadata::AgentEndpoint),
                  field("enabled", &nativeExporterMetadata::Enabled));
}

// What the set-up hands its results to. The real one is the tracing library
// and its agent exporter; tests put a recorder in its place.
class TracingLibrary {
  public:
    virtual ~TracingLibrary() = default;
    virtual platform::Result<std::shared_ptr<platform::trace::Exporter>> NewAgentExporter(
        const std::vector<platform::trace::agent::Option>& options) = 0;
    virtual void RegisterExporter(std::shared_ptr<platform::trace::Exporter> exporter) = 0;
    virtual void ApplyConfig(const platform::trace::Config& config) = 0;
};

// The process's tracing library and agent exporter.
TracingLibrary& ProcessTracingLibrary();

class Exporter {
  public:
    Exporter() : tracing_(&ProcessTracingLibrary()) {}
    explicit Exporter(TracingLibrary& tracing) : tracing_(&tracing) {}

    // `tolmID` names the service the spans come from; `hostAddress` is unused.
    // Settings that do not enable the agent exporter are no error and change
    // nothing. When enabled and `metadata.Buffer` is set, a TraceStatusExporter
    // writing into it is registered after the agent exporter.
    platform::Error Init(std::string_view tolmID, std::string_view hostAddress,
                         const Metadata& metadata) const;

    // The properties read into the settings: keys match without regard to
    // case, and of two keys for one setting the later in byte order wins.
    platform::Result<nativeExporterMetadata> getNativeMetadata(const Metadata& metadata) const;

  private:
    TracingLibrary* tracing_;
};

std::unique_ptr<Exporter> NewNativeExporter();

}  // namespace runtime::exporters::native
