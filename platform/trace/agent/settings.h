// What the exporter's options come to: its settings, checked, and the node
// that the first request of each of its streams names.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "platform/trace/agent/exporter.h"
#include "platform/trace/agent/proto/agent_common.pb.h"

namespace platform::trace::agent {

struct Settings {
    bool insecure = false;
    std::string serviceName;
    std::string address{kDefaultAddress};
    std::size_t queueBytes = kDefaultQueueBytes;
};

// The options applied in order; an error for an address that is not host:port.
platform::Result<Settings> SettingsOf(const std::vector<Option>& options);

// This process, this library and the service named in `settings`.
opencensus::proto::agent::common::v1::Node NodeOf(const Settings& settings);

}  // namespace platform::trace::agent
