// Configuration records handed to the runtime's parts by their callers.
#pragma once

#include <string>

namespace runtime::config {

struct TracingSpec {
    bool Enabled = false;
    std::string ExporterType;
    std::string ExporterAddress;
    bool ExpandParams = false;
    bool IncludeBody = false;

    bool operator==(const TracingSpec&) const = default;
};

}  // namespace runtime::config
