// The JSON error body of every failed answer, and the error codes it carries.
#pragma once

#include <string>
#include <string_view>

#include "platform/json/shape.h"

namespace runtime::http {

// Every member has an initializer, so a default-made value holds two empty strings.
struct ErrorResponse {
    std::string ErrorCode{};
    std::string Message{};
    bool operator==(const ErrorResponse&) const = default;
};
// These strings are the keys clients parse, so changing one changes the answer, while renaming a
// member does not. The tests expect errorCode before message in the answer text.
constexpr auto jsonShape(platform::json::Of<ErrorResponse>) {
    using namespace platform::json;
    return fields(field("errorCode", &ErrorResponse::ErrorCode),
                  field("message", &ErrorResponse::Message));
}

// The code is copied, so its view need only last for the call. The message is taken by value so
// that callers can move theirs in.
ErrorResponse NewErrorResponse(std::string_view errorCode, std::string message);

// Error codes, with the status each is answered with.
inline constexpr std::string_view kErrStateStoreNotFound = "ERR_STATE_STORE_NOT_FOUND";       // 400
inline constexpr std::string_view kErrGetState = "ERR_GET_STATE";                             // 500
// Under HTTP a 204 answer has no body that could carry this text.
inline constexpr std::string_view kErrStateNotFound = "ERR_STATE_NOT_FOUND";                  // 204
inline constexpr std::string_view kErrMalformedRequest = "ERR_MALFORMED_REQUEST";             // 400
inline constexpr std::string_view kErrSaveRequest = "ERR_SAVE_REQUEST";                       // 500
inline constexpr std::string_view kErrDeleteState = "ERR_DELETE_STATE";                       // 500
// The output-binding route uses this one code for a missing codec, an undecodable body and a
// failed write alike; only the message tells them apart.
inline constexpr std::string_view kErrInvokeOutputBinding = "ERR_INVOKE_OUTPUT_BINDING";      // 500
// Covers absent messaging, a failed call, a call with neither result nor error, and a result
// status outside 200 to 999.
inline constexpr std::string_view kErrDirectInvoke = "ERR_DIRECT_INVOKE";                     // 500
inline constexpr std::string_view kErrActorRuntimeNotFound = "ERR_ACTOR_RUNTIME_NOT_FOUND";   // 400
inline constexpr std::string_view kErrActorInstanceMissing = "ERR_ACTOR_INSTANCE_MISSING";    // 400
inline constexpr std::string_view kErrCreateReminder = "ERR_CREATE_REMINDER";                 // 500
inline constexpr std::string_view kErrCreateTimer = "ERR_CREATE_TIMER";                       // 500
inline constexpr std::string_view kErrDeleteReminder = "ERR_DELETE_REMINDER";                 // 500
inline constexpr std::string_view kErrDeleteTimer = "ERR_DELETE_TIMER";                       // 500
inline constexpr std::string_view kErrActorGetReminder = "ERR_ACTOR_GET_REMINDER";            // 500
inline constexpr std::string_view kErrActorStateTransaction = "ERR_ACTOR_STATE_TRANSACTION";  // 500
inline constexpr std::string_view kErrDeserializeHTTPBody = "ERR_DESERIALIZE_HTTP_BODY";      // 400
inline constexpr std::string_view kErrActorSaveState = "ERR_ACTOR_SAVE_STATE";                // 500
inline constexpr std::string_view kErrActorGetState = "ERR_ACTOR_GET_STATE";                  // 500
inline constexpr std::string_view kErrActorDeleteState = "ERR_ACTOR_DELETE_STATE";            // 500
inline constexpr std::string_view kErrInvokeActor = "ERR_INVOKE_ACTOR";                       // 500

}  // namespace runtime::http
