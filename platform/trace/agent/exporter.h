// An exporter that sends ended spans to a tracing agent over gRPC.
//
// Creation never waits for the agent: the exporter connects in the background
// and one thread of its own sends queued spans in batches. exportSpan only
// queues (bounded; when full the oldest span is dropped). A batch that cannot be
// delivered is dropped and the next attempt waits, longer after each failure,
// so an unreachable agent costs neither the caller nor the network much.
#pragma once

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

// The service the spans come from, sent with every batch.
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
// Exporters still alive when the process exits are stopped the same way as exit
// begins, before the statics that existed when the first exporter was made are
// destroyed, so that no exporter thread is inside gRPC while they go.
platform::Result<std::shared_ptr<platform::trace::Exporter>> NewExporter(
    const std::vector<Option>& options);

}  // namespace platform::trace::agent
