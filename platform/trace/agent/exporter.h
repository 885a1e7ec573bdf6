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
// once one is: gRPC retries the connection at least every 600 ms, and gives
// up on an attempt whose handshake has not completed within 3 s (a port that
// takes connections and never speaks), to try again.
//
// The protocol has no acknowledgement, so delivery across a break is at least
// once: a request written on a stream is held, as its bytes, until the stream
// has outlived it by kConfirmWindow or ends cleanly; only then are its spans
// delivered. A stream that ends with an error puts the spans it still holds
// back at the front of the queue, in order, for the next stream; so the agent
// may see again those written within the window before a break. After a break
// the next stream opens a second later at the soonest, and the wait doubles
// (up to 30 s) while streams break before carrying spans past the window (an
// agent that takes streams and refuses them). An agent that vanishes without
// closing the connection is noticed by keepalive pings.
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
// besides at most 4,096 spans; kDefaultQueueBytes unless set. The requests
// written and awaiting confirmation are held apart, within as many bytes again
// (and no span count, so that a fast healthy stream never drops), and a new
// batch is written only while they have room.
struct QueueLimit {
    std::size_t bytes = kDefaultQueueBytes;
    bool operator==(const QueueLimit&) const = default;
};

// Options apply in order; a later one of a kind replaces an earlier one.
using Option = std::variant<Insecure, ServiceName, Address, QueueLimit>;

// How long a stream must outlive a request written on it for the request's
// spans to count as delivered, and the stream as one that carried spans. Short
// of a second so that an agent that is up for only a second at a time still
// takes spans before its streams break.
inline constexpr std::chrono::milliseconds kConfirmWindow{500};

// Fails only for invalid options, never because the agent cannot be reached.
// Destroying the exporter stops its thread; spans still held are dropped.
// Exporters still alive when the process exits are stopped as exit begins,
// before the statics that existed when the first exporter was made are
// destroyed, so that no exporter thread is inside gRPC while they go. Those
// connected to their agent first send what they hold and end their streams,
// all of them together waiting at most kExitFlushLimit; the others stop at
// once. What is not delivered by then is dropped.
inline constexpr std::chrono::milliseconds kExitFlushLimit{1000};
platform::Result<std::shared_ptr<platform::trace::Exporter>> NewExporter(
    const std::vector<Option>& options);

// Where the spans an exporter was given are: at any moment, every span ended
// since it was made is delivered, held, or dropped for one of three reasons.
struct QueueState {
    std::size_t spans = 0;  // held: queued, or written and awaiting confirmation
    // Of the held spans' data: as QueueLimit counts the queued ones, and the
    // bytes of the requests awaiting confirmation.
    std::size_t bytes = 0;
    std::size_t queuedSpans = 0;       // of `spans`, not yet written (or being written)
    std::size_t unconfirmedSpans = 0;  // of `spans`, written on a stream that may still fail
    // Written on a stream that outlived them by kConfirmWindow or ended cleanly.
    std::uint64_t delivered = 0;
    std::uint64_t dropped = 0;           // the three below together
    std::uint64_t droppedQueueFull = 0;  // ended while the queue was full
    std::uint64_t droppedTooLarge = 0;   // too large for a request even when cut
    // Ended while the exporter stopped, or held when it stopped: at exit, what
    // the flush could not deliver.
    std::uint64_t droppedAtStop = 0;
    bool operator==(const QueueState&) const = default;
};
// All zero for an exporter that NewExporter did not make.
QueueState QueueOf(const platform::trace::Exporter& exporter) noexcept;

}  // namespace platform::trace::agent
