#include "platform/trace/agent/span_wire.h"

#include <google/protobuf/io/coded_stream.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>

#include "platform/text/utf8.h"

namespace platform::trace::agent::wire {

namespace tracepb = opencensus::proto::trace::v1;

namespace {

template <std::size_t N>
std::string Bytes(const std::array<std::uint8_t, N>& id) {
    return std::string(reinterpret_cast<const char*>(id.data()), id.size());
}

// The first bytes of `text`, at most `length`, not ending inside a character.
std::string_view Prefix(std::string_view text, std::size_t length) {
    if (text.size() <= length) return text;
    std::size_t keep = length;
    for (int back = 0; back < 3 && keep > 0; ++back) {
        if ((static_cast<unsigned char>(text[keep]) & 0xc0) != 0x80) break;
        --keep;
    }
    return text.substr(0, keep);
}

// The longest length to which cutting the texts of these lengths (each longer
// one to that length) saves at least `needed` bytes.
std::size_t CommonLength(const std::vector<std::size_t>& lengths, std::size_t needed) {
    const auto cutAbove = [&](std::size_t length) {
        std::size_t cut = 0;
        for (std::size_t l : lengths) cut += l > length ? l - length : 0;
        return cut;
    };
    std::size_t low = 0, high = 0;
    for (std::size_t l : lengths) high = std::max(high, l);
    while (low < high) {
        const std::size_t mid = low + (high - low + 1) / 2;
        if (cutAbove(mid) >= needed) {
            low = mid;
        } else {
            high = mid - 1;
        }
    }
    return low;
}

}  // namespace

void SetTime(std::chrono::system_clock::time_point t, google::protobuf::Timestamp& out) {
    const auto sinceEpoch = t.time_since_epoch();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
    out.set_seconds(seconds.count());
    out.set_nanos(static_cast<std::int32_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch - seconds).count()));
}

void SetText(std::string_view text, std::string& out) {
    out.clear();
    out.reserve(text.size());
    while (!text.empty()) {
        const std::size_t n = platform::text::Utf8CharLength(text);
        if (n == 0) {
            out.append("\xef\xbf\xbd");
            text.remove_prefix(1);
        } else {
            out.append(text.data(), n);
            text.remove_prefix(n);
        }
    }
}

QueueCut PlanQueueCut(const SpanData& span, std::size_t budget) {
    std::size_t fixed = span.name.size();  // the texts that are never cut
    std::vector<std::size_t> lengths{span.status.message.size()};
    for (const auto& attribute : span.attributes) {
        fixed += attribute.key.size();
        lengths.push_back(attribute.value.size());
    }
    std::size_t kept = 0;
    for (std::size_t l : lengths) kept += l;
    QueueCut cut;
    if (fixed + kept > budget) {
        if (fixed > budget) return {false, 0, 0};
        cut.keep = CommonLength(lengths, fixed + kept - budget);
        kept = 0;
        for (std::size_t l : lengths) kept += std::min(l, cut.keep);
    }
    cut.bytes = sizeof(QueuedSpan) +
                span.attributes.size() * (sizeof(Attribute) + sizeof(std::size_t)) + fixed + kept;
    return cut;
}

QueuedSpan CopyForQueue(const SpanData& span, const QueueCut& cut) {
    QueuedSpan queued;
    queued.bytes = cut.bytes;
    if (cut.keep == SIZE_MAX) {
        queued.span = span;
        return queued;
    }
    SpanData& copy = queued.span;
    copy.name = span.name;
    copy.traceID = span.traceID;
    copy.spanID = span.spanID;
    copy.parentSpanID = span.parentSpanID;
    copy.hasRemoteParent = span.hasRemoteParent;
    copy.startTime = span.startTime;
    copy.endTime = span.endTime;
    copy.attributes.reserve(span.attributes.size());
    queued.valueCuts.reserve(span.attributes.size());
    for (const auto& attribute : span.attributes) {
        const std::string_view kept = Prefix(attribute.value, cut.keep);
        copy.attributes.push_back({attribute.key, std::string(kept)});
        queued.valueCuts.push_back(attribute.value.size() - kept.size());
    }
    copy.status.code = span.status.code;
    copy.status.message = Prefix(span.status.message, cut.keep);
    return queued;
}

QueuedSpan Rewrite(const tracepb::Span& span) {
    QueuedSpan queued;
    span.SerializeToString(&queued.written);
    queued.bytes = sizeof(QueuedSpan) + queued.written.size();
    return queued;
}

void ToWire(const QueuedSpan& queued, tracepb::Span& out) {
    // Its own serialization, so it parses; it fitted in a request before.
    if (!queued.written.empty()) {
        out.ParseFromString(queued.written);
        return;
    }
    const SpanData& span = queued.span;
    out.set_trace_id(Bytes(span.traceID));
    out.set_span_id(Bytes(span.spanID));
    if (span.parentSpanID != SpanID{}) {
        out.set_parent_span_id(Bytes(span.parentSpanID));
        // A parent in this process is a span of ours too.
        out.mutable_same_process_as_parent_span()->set_value(!span.hasRemoteParent);
    }
    SetText(span.name, *out.mutable_name()->mutable_value());
    SetTime(span.startTime, *out.mutable_start_time());
    SetTime(span.endTime, *out.mutable_end_time());
    if (!span.attributes.empty()) {
        auto& map = *out.mutable_attributes()->mutable_attribute_map();
        std::string key;
        for (std::size_t i = 0; i < span.attributes.size(); ++i) {
            SetText(span.attributes[i].key, key);
            // A later value of a key replaces an earlier one, and what was
            // cut from it.
            auto& value = *map[key].mutable_string_value();
            SetText(span.attributes[i].value, *value.mutable_value());
            const std::size_t cut = i < queued.valueCuts.size() ? queued.valueCuts[i] : 0;
            value.set_truncated_byte_count(
                static_cast<std::int32_t>(std::min<std::size_t>(cut, INT32_MAX)));
        }
    }
    out.mutable_status()->set_code(span.status.code);
    SetText(span.status.message, *out.mutable_status()->mutable_message());
}

std::size_t FieldBytes(std::size_t messageBytes) {
    return 1 + google::protobuf::io::CodedOutputStream::VarintSize64(messageBytes) + messageBytes;
}

std::optional<std::size_t> FitSpan(tracepb::Span& span, std::size_t budget) {
    const std::size_t size = span.ByteSizeLong();
    if (size <= budget) return size;

    struct Text {
        std::string* text;
        tracepb::TruncatableString* truncatable;  // null for the status message
    };
    std::vector<Text> texts{{span.mutable_status()->mutable_message(), nullptr}};
    for (auto& [key, value] : *span.mutable_attributes()->mutable_attribute_map()) {
        auto* truncatable = value.mutable_string_value();
        texts.push_back({truncatable->mutable_value(), truncatable});
    }
    std::vector<std::size_t> lengths;
    for (const auto& t : texts) lengths.push_back(t.text->size());
    // A cut value may gain a truncated_byte_count field: a tag and at most five bytes.
    const std::size_t length = CommonLength(lengths, size - budget + 6 * texts.size());
    for (const auto& t : texts) {
        if (t.text->size() <= length) continue;
        const std::size_t keep = Prefix(*t.text, length).size();
        const std::size_t cut = t.text->size() - keep;
        t.text->resize(keep);
        if (t.truncatable != nullptr) {
            const auto total =
                static_cast<std::size_t>(t.truncatable->truncated_byte_count()) + cut;
            t.truncatable->set_truncated_byte_count(
                static_cast<std::int32_t>(std::min<std::size_t>(total, INT32_MAX)));
        }
    }
    const std::size_t fitted = span.ByteSizeLong();
    if (fitted > budget) return std::nullopt;
    return fitted;
}

}  // namespace platform::trace::agent::wire
