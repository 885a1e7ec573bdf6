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

// An error code with the status it is always answered with: a call names the
// code alone, so the two cannot drift apart.
struct ErrorCode {
    std::string_view code;
    int status = 0;
    bool operator==(const ErrorCode&) const = default;
};

// The error codes.
inline constexpr ErrorCode kErrStateStoreNotFound{"ERR_STATE_STORE_NOT_FOUND", 400};
inline constexpr ErrorCode kErrGetState{"ERR_GET_STATE", 500};
inline constexpr ErrorCode kErrStateNotFound{"ERR_STATE_NOT_FOUND", 204};
inline constexpr ErrorCode kErrMalformedRequest{"ERR_MALFORMED_REQUEST", 400};
inline constexpr ErrorCode kErrSaveRequest{"ERR_SAVE_REQUEST", 500};
inline constexpr ErrorCode kErrDeleteState{"ERR_DELETE_STATE", 500};
inline constexpr ErrorCode kErrInvokeOutputBinding{"ERR_INVOKE_OUTPUT_BINDING", 500};
inline constexpr ErrorCode kErrDirectInvoke{"ERR_DIRECT_INVOKE", 500};
inline constexpr ErrorCode kErrActorRuntimeNotFound{"ERR_ACTOR_RUNTIME_NOT_FOUND", 400};
inline constexpr ErrorCode kErrActorInstanceMissing{"ERR_ACTOR_INSTANCE_MISSING", 400};
inline constexpr ErrorCode kErrCreateReminder{"ERR_CREATE_REMINDER", 500};
inline constexpr ErrorCode kErrCreateTimer{"ERR_CREATE_TIMER", 500};
inline constexpr ErrorCode kErrDeleteReminder{"ERR_DELETE_REMINDER", 500};
inline constexpr ErrorCode kErrDeleteTimer{"ERR_DELETE_TIMER", 500};
inline constexpr ErrorCode kErrActorGetReminder{"ERR_ACTOR_GET_REMINDER", 500};
inline constexpr ErrorCode kErrActorStateTransaction{"ERR_ACTOR_STATE_TRANSACTION", 500};
inline constexpr ErrorCode kErrDeserializeHTTPBody{"ERR_DESERIALIZE_HTTP_BODY", 400};
inline constexpr ErrorCode kErrActorSaveState{"ERR_ACTOR_SAVE_STATE", 500};
inline constexpr ErrorCode kErrActorGetState{"ERR_ACTOR_GET_STATE", 500};
inline constexpr ErrorCode kErrActorDeleteState{"ERR_ACTOR_DELETE_STATE", 500};
inline constexpr ErrorCode kErrInvokeActor{"ERR_INVOKE_ACTOR", 500};

}  // namespace runtime::http
