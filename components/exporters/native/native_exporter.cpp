/*
 * Turns text properties into tracing set-up. Init decodes them, stops quietly unless the enabling
 * text is true, then creates the agent exporter, registers it, adds a status exporter if there is
 * a buffer, and applies the sampler. The steps that can return an error come before the first
 * registration, so a returned error means that nothing was registered and the sampler was not
 * touched.
 */
#include "components/exporters/native/native_exporter.h"

#include <algorithm>
#include <array>

#include "components/exporters/trace_status_exporter.h"
#include "platform/json/json.h"

namespace runtime::exporters::native {

namespace {

namespace agent = platform::trace::agent;
namespace trace = platform::trace;

// The true forms of the usual boolean parse; every other text, the false forms
// and the unparsable ones alike, reads as false.
bool isTrue(std::string_view text) {
    // Matched exactly, with no trimming or case folding: "tRUE" and " true" both read as false.
    static constexpr std::array<std::string_view, 6> kTrue = {"1",    "t",    "T",
                                                              "TRUE", "true", "True"};
    return std::find(kTrue.begin(), kTrue.end(), text) != kTrue.end();
}

class ProcessTracing final : public TracingLibrary {
  public:
    platform::Result<std::shared_ptr<trace::Exporter>> NewAgentExporter(
        const std::vector<agent::Option>& options) override {
        return agent::NewExporter(options);
    }
    void RegisterExporter(std::shared_ptr<trace::Exporter> exporter) override {
        trace::RegisterExporter(std::move(exporter));
    }
    void ApplyConfig(const trace::Config& config) override { trace::ApplyConfig(config); }
};

}  // namespace

TracingLibrary& ProcessTracingLibrary() {
    // Built once, on first use, even if several threads call at the same time. A
    // default-constructed Exporter keeps a plain pointer to it, which an ordinary local object
    // would leave dangling.
    static ProcessTracing instance;
    return instance;
}

platform::Result<nativeExporterMetadata> Exporter::getNativeMetadata(
    const Metadata& metadata) const {
    // Through the JSON text, so keys are matched as the decoder matches them.
    const auto& codec = platform::json::Strict();
    auto [text, encodeError] = codec.Marshal(metadata.Properties);
    if (encodeError) return {{}, std::move(encodeError)};
    platform::Result<nativeExporterMetadata> settings;
    settings.error = codec.Unmarshal(text, settings.value);
    // A decode that fails midway may already have filled a field; the reset keeps half-read
    // settings from travelling with the error.
    if (settings.error) settings.value = {};
    return settings;
}

platform::Error Exporter::Init(std::string_view tolmID, std::string_view /*hostAddress*/,
                               const Metadata& metadata) const {
    auto [settings, error] = getNativeMetadata(metadata);
    if (error) return error;
    if (!isTrue(settings.Enabled)) return {};

    auto [agentExporter, createError] =
        tracing_->NewAgentExporter({agent::Insecure{}, agent::ServiceName{std::string(tolmID)},
                                    agent::Address{std::move(settings.AgentEndpoint)}});
    if (createError) return createError;
    tracing_->RegisterExporter(std::move(agentExporter));
    if (metadata.Buffer) {
        tracing_->RegisterExporter(std::make_shared<TraceStatusExporter>(metadata.Buffer));
    }
    // Applied last, so the exporters are already registered when this set-up turns full sampling
    // on.
    tracing_->ApplyConfig(trace::Config{trace::Sampler::AlwaysSample()});
    return {};
}

std::unique_ptr<Exporter> NewNativeExporter() { return std::make_unique<Exporter>(); }

}  // namespace runtime::exporters::native
