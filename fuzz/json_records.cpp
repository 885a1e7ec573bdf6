// Fuzz target: JSON text decoded into every record with a JSON shape, and into
// a plain JSON value. Invalid JSON is refused exactly when Boost.JSON's own
// parser refuses it, whatever the destination; a record that decodes is
// written in both configurations, and what is written reads back to a record
// that writes the same text again.
#include <bit>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "components/bindings/bindings.h"
#include "components/exporters/exporters.h"
#include "components/exporters/native/native_exporter.h"
#include "components/pubsub/pubsub.h"
#include "components/state/store.h"
#include "fuzz/check.h"
#include "pkg/actors/actors.h"
#include "pkg/channel/channel.h"
#include "pkg/config/configuration.h"
#include "pkg/http/api.h"
#include "pkg/http/errors.h"
#include "pkg/messaging/direct_messaging.h"
#include "platform/json/json.h"

namespace {

constexpr std::size_t kMaxInput = 64 * 1024;

using fuzz::Check;

// Equal values, but for doubles within two units in the last place: Boost.JSON
// 1.81 reads some long numbers a unit off, where our decoder reads them exactly.
bool SameValue(const boost::json::value& ours, const boost::json::value& reference) {
    if (ours.is_double() && reference.is_double()) {
        const double a = ours.get_double(), b = reference.get_double();
        if (a == b) return true;
        // Boost.JSON 1.81 reads zero with a huge exponent ("0e400") as NaN,
        // which JSON cannot even write; ours reads zero.
        if (std::isnan(b)) return a == 0.0;
        if (std::signbit(a) != std::signbit(b) || !std::isfinite(a) || !std::isfinite(b))
            return false;
        const auto bitsA = std::bit_cast<std::int64_t>(a), bitsB = std::bit_cast<std::int64_t>(b);
        return (bitsA > bitsB ? bitsA - bitsB : bitsB - bitsA) <= 2;
    }
    if (ours.kind() != reference.kind()) return false;
    if (ours.is_array()) {
        const auto& a = ours.get_array();
        const auto& b = reference.get_array();
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!SameValue(a[i], b[i])) return false;
        return true;
    }
    if (ours.is_object()) {
        const auto& a = ours.get_object();
        const auto& b = reference.get_object();
        if (a.size() != b.size()) return false;
        for (const auto& member : a) {
            const boost::json::value* other = b.if_contains(member.key());
            if (!other || !SameValue(member.value(), *other)) return false;
        }
        return true;
    }
    return ours == reference;
}

bool IsSyntaxError(const platform::Error& error) {
    return error && error.Text().starts_with("invalid JSON");
}

// Whether `value` holds a double that is no finite number, at any depth.
bool HoldsNonFinite(const boost::json::value& value) {
    std::vector<const boost::json::value*> pending{&value};
    while (!pending.empty()) {
        const boost::json::value* v = pending.back();
        pending.pop_back();
        if (v->is_double() && !std::isfinite(v->get_double())) return true;
        if (const auto* array = v->if_array()) {
            for (const auto& element : *array) pending.push_back(&element);
        } else if (const auto* object = v->if_object()) {
            for (const auto& member : *object) pending.push_back(&member.value());
        }
    }
    return false;
}

// A decoded record writes, and the text reads back to a record that writes
// the same text: nothing is lost or invented past the first writing (which
// may round floats, in the fast configuration, or mend invalid UTF-8). What
// the decoder gives can always be written: it holds no non-finite number and
// no deeper nesting than the writer takes.
template <class T>
void CheckWritesStably(const T& record, const platform::json::Codec& codec) {
    const platform::Result<std::string> written = codec.Marshal(record);
    Check(!written.error);
    T reread;
    Check(!codec.Unmarshal(written.value, reread));
    const platform::Result<std::string> rewritten = codec.Marshal(reread);
    Check(!rewritten.error);
    if (rewritten.value == written.value) return;
    // A negative zero is written "-0", which readers (Boost.JSON's too) take
    // for the integer 0: one more round may settle it, and must.
    T settled;
    Check(!codec.Unmarshal(rewritten.value, settled));
    const platform::Result<std::string> again = codec.Marshal(settled);
    Check(!again.error && again.value == rewritten.value);
}

template <class T>
void CheckRecord(std::string_view text, bool validJSON) {
    T record;
    const platform::Error error = platform::json::Strict().Unmarshal(text, record);
    Check(IsSyntaxError(error) == !validJSON);
    if (error) return;
    CheckWritesStably(record, platform::json::Strict());
    CheckWritesStably(record, platform::json::Fast());
}

template <class... T>
void CheckRecords(std::string_view text, bool validJSON) {
    (CheckRecord<T>(text, validJSON), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kMaxInput) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    boost::json::parse_options options;
    options.max_depth = platform::json::kMaxDepth;
    boost::json::error_code ec;
    const boost::json::value reference = boost::json::parse(text, ec, {}, options);

    boost::json::value decoded;
    const platform::Error error = platform::json::Strict().Unmarshal(text, decoded);
    // A number too large for a double is refused here, where Boost.JSON reads
    // it as an infinity that no encoder can write; what holds it is left out,
    // and nothing else is.
    if (!ec && error.Text().ends_with("number out of range")) {
        Check(HoldsNonFinite(reference));
        return 0;
    }
    Check(IsSyntaxError(error) == static_cast<bool>(ec));
    if (!ec) Check(SameValue(decoded, reference));

    using namespace runtime;
    CheckRecords<boost::json::value, bindings::WriteRequest, exporters::Metadata,
                 exporters::native::nativeExporterMetadata, pubsub::Metadata,
                 pubsub::PublishRequest, pubsub::SubscribeRequest, pubsub::NewMessage,
                 state::GetStateOption, state::GetRequest, state::GetResponse, state::RetryPolicy,
                 state::SetStateOption, state::SetRequest, state::DeleteStateOption,
                 state::DeleteRequest, state::Metadata, channel::InvokeRequest,
                 channel::InvokeResponse, actors::ActorHostedRequest, actors::CallRequest,
                 actors::CallResponse, actors::CreateReminderRequest, actors::CreateTimerRequest,
                 actors::DeleteReminderRequest, actors::DeleteTimerRequest,
                 actors::GetReminderRequest, actors::DeleteStateRequest, actors::GetStateRequest,
                 actors::SaveStateRequest, actors::StateResponse, actors::Reminder,
                 actors::TransactionalOperation, actors::TransactionalRequest, config::TracingSpec,
                 http::ErrorResponse, http::OutputBindingRequest, messaging::DirectMessageRequest,
                 messaging::DirectMessageResponse>(text, !ec);
    return 0;
}
