// What a span becomes on its way to the agent: the copy the exporter's queue
// holds, cut so that its texts fit in a request, and its wire form, cut again
// where the encoding needs a little more room. Texts become valid UTF-8,
// which agents insist on for a whole request.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/trace/agent/proto/trace.pb.h"
#include "platform/trace/trace.h"

namespace platform::trace::agent::wire {

void SetTime(std::chrono::system_clock::time_point t, google::protobuf::Timestamp& out);

// Every byte of `text` that is not part of a well-formed UTF-8 character
// becomes U+FFFD.
void SetText(std::string_view text, std::string& out);

// A span as it waits in the queue: a copy whose status message and attribute
// values are cut, when need be, so that its texts fit in a request (its wire
// form may need a little more cutting); or, for one written on a stream that
// then failed, the wire form it was written in.
struct QueuedSpan {
    SpanData span;                       // unused when `written` is set
    std::vector<std::size_t> valueCuts;  // bytes cut from each attribute value; empty if none
    std::string written;                 // serialized wire form; empty if never written
    std::size_t bytes = 0;               // what it holds, against the queue's bound
    bool unsendable = false;             // too long for a request even when cut
};

// A span taken back from a request written before, to be written again.
QueuedSpan Rewrite(const opencensus::proto::trace::v1::Span& span);

// How a span is cut for the queue: its status message and attribute values to
// at most `keep` bytes each.
struct QueueCut {
    bool fits = true;  // false when its name and keys alone are too long
    std::size_t keep = SIZE_MAX;
    std::size_t bytes = 0;  // what its copy holds
};

// Decided before anything is copied, so that a span the queue has no room for
// costs no copy.
QueueCut PlanQueueCut(const SpanData& span, std::size_t budget);
QueuedSpan CopyForQueue(const SpanData& span, const QueueCut& cut);

void ToWire(const QueuedSpan& queued, opencensus::proto::trace::v1::Span& out);

// What a message takes inside a request as one element of a repeated field.
std::size_t FieldBytes(std::size_t messageBytes);

// Makes a span fit in `budget` bytes by cutting its longest texts, the
// attribute values (saying how much was cut) and the status message, all to
// one length, at a character boundary. Its size then, or none if it still does
// not fit (its name or keys alone are too long).
std::optional<std::size_t> FitSpan(opencensus::proto::trace::v1::Span& span, std::size_t budget);

}  // namespace platform::trace::agent::wire
