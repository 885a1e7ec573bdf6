// Configuration records handed to the runtime's parts by their callers.
#pragma once

#include <string>

#include "platform/json/shape.h"

namespace runtime::config {

// Callers may initialise this by position, as in {true, "native", "localhost:55678", true, true}.
// Three members are bool, so swapping two of them would still compile and change the meaning.
struct TracingSpec {
    bool Enabled = false;
    std::string ExporterType;
    std::string ExporterAddress;
    bool ExpandParams = false;
    bool IncludeBody = false;

    bool operator==(const TracingSpec&) const = default;
};

constexpr auto jsonShape(platform::json::Of<TracingSpec>) {
    using namespace platform::json;
    // A new member needs its own entry here to be written and read.
    return fields(field("enabled", &TracingSpec::Enabled),
                  field("exporterType", &TracingSpec::ExporterType),
                  field("exporterAddress", &TracingSpec::ExporterAddress),
                  field("expandParams", &TracingSpec::ExpandParams),
                  field("includeBody", &TracingSpec::IncludeBody));
}

}  // namespace runtime::config
