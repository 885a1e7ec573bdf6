// An exporter that sends ended spans to a tracing agent over gRPC, in the
// agent's own trace protocol, so that any agent of that protocol receives them.
//
// Creation never waits for the agent: the exporter connects in the background
// and one thread of its own keeps one export stream open, writing queued spans
// on it in batches of at most the size an agent accepts; the first request of
// each stream names the node (process, library, service). ExportSpan only
// queues (bounded; when full the oldest span is dropped). When the stream
// breaks, what was being written on it is dropped and a new stream is opened
// after a wait that grows with each failure, so an unreachable agent costs
// neither the caller nor the network much.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error/error.h"
#include "platform/trace/trace.h"

namespace platform::trace::agent {

// Where the agent listens when no address is given.
inline constexpr std::string_view kDefaultAddress = "localhost:55678";

// Plaintext connection; without it the connection uses TLS with the system's roots.
struct Insecure {
    bool operator==(const Insecure&) const = default;
};

// The service the spans come from, named on each stream's first request.
struct ServiceName {
    std::string name;
    bool operator==(const ServiceName&) const = default;
};

// The agent's host:port (a name, an IPv4 address or a bracketed IPv6 address);
// empty means kDefaultAddress.
struct Address {
    std::string hostPort;
    bool operator==(const Address&) const = default;
};

// Options apply in order; a later one of a kind replaces an earlier one.
using Option = std::variant<Insecure, ServiceName, Address>;

// Fails only for invalid options, never because the agent cannot be reached.
// Destroying the exporter stops its thread; spans not yet sent are dropped.
// Exporters still alive when the process exits are stopped as exit begins,
// before the statics that existed when the first exporter was made are
// destroyed, so that no exporter thread is inside gRPC while they go. Those
// connected to their agent first send what is queued, all of them together
// waiting at most kExitFlushLimit; the others stop at once.
inline constexpr std::chrono::milliseconds kExitFlushLimit{1000};
platform::Result<std::shared_ptr<platform::trace::Exporter>> NewExporter(
    const std::vector<Option>& options);

}  // namespace platform::trace::agent
