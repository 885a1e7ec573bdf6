// An exporter that sends ended spans to a tracing agent over gRPC, in the
// agent's own trace protocol, so that any agent of that protocol receives them.
//
// Creation never waits for the agent: the exporter connects in the background
// and one thread of its own keeps one export stream open, writing queued spans
// on it in requests of at most the size an agent accepts; the first request of
// each stream names the node (process, library, service). ExportSpan copies
// the span (cutting the texts of one too large for a request) and queues it,
// never waiting on the network; the queue is bounded in spans and in bytes,
// and when it is full new spans are dropped, before they are copied, and
// counted. Spans leave the queue only for a stream open on a connected
// channel, so while no agent is reachable they wait, and go out oldest first
// once one is: gRPC retries the connection at least every 600 ms. Spans whose
// request was written before a stream broke are dropped with it. After a
// break the next stream opens a second later at the soonest, and later still
// while streams break before carrying anything (an agent that takes streams
// and refuses them). An agent that vanishes without closing the connection is
// noticed by keepalive pings.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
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

inline constexpr std::size_t kDefaultQueueBytes = std::size_t{32} << 20;

// How many bytes of span data (texts and records) the queue holds at most,
// besides at most 4,096 spans; kDefaultQueueBytes unless set.
struct QueueLimit {
    std::size_t bytes = kDefaultQueueBytes;
    bool operator==(const QueueLimit&) const = default;
};

// Options apply in order; a later one of a kind replaces an earlier one.
using Option = std::variant<Insecure, ServiceName, Address, QueueLimit>;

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

// What an exporter holds for sending (queued, or being written on a stream
// that may still fail) and how many spans it has dropped: for a full queue, or
// for not fitting in a request even when cut.
struct QueueState {
    std::size_t spans = 0;
    std::size_t bytes = 0;  // of span data, as QueueLimit counts them
    std::uint64_t dropped = 0;
    bool operator==(const QueueState&) const = default;
};
// All zero for an exporter that NewExporter did not make.
QueueState QueueOf(const platform::trace::Exporter& exporter) noexcept;

}  // namespace platform::trace::agent
