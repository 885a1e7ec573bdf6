// Service invocation: how the runtime calls a method of another application,
// with the records of one call and its result.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "platform/error/error.h"
#include "platform/json/shape.h"

namespace runtime::messaging {

// One invocation of a method of the application `Target`.
struct DirectMessageRequest {
    std::string Target{};
    std::string Method{};
    std::string From{};
    std::map<std::string, std::string> Metadata{};
    std::string Data{};
    bool operator==(const DirectMessageRequest&) const = default;
};
constexpr auto jsonShape(platform::json::Of<DirectMessageRequest>) {
    using namespace platform::json;
    return fields(field("target", &DirectMessageRequest::Target),
                  field("method", &DirectMessageRequest::Method),
                  field("from", &DirectMessageRequest::From, kOmitEmpty),
                  field("metadata", &DirectMessageRequest::Metadata),
                  field("data", &DirectMessageRequest::Data, kAsBytes, kOmitEmpty));
}

// What the invoked method answered: its data, and metadata that may carry
// the answer's status and packed headers.
struct DirectMessageResponse {
    std::string Data{};
    std::map<std::string, std::string> Metadata{};
    bool operator==(const DirectMessageResponse&) const = default;
};
constexpr auto jsonShape(platform::json::Of<DirectMessageResponse>) {
    using namespace platform::json;
    return fields(field("data", &DirectMessageResponse::Data, kAsBytes),
                  field("metadata", &DirectMessageResponse::Metadata));
}

// Reaches other applications. Implementations may be called from several
// threads at once; any locking is their own.
class DirectMessaging {
  public:
    virtual ~DirectMessaging() = default;

    // Calls the method that `req` names. The request is the caller's own for
    // this one call, so an implementation may change it, its metadata among
    // the rest. Gives a result whenever it gives no error.
    virtual platform::Result<std::optional<DirectMessageResponse>> Invoke(
        DirectMessageRequest& req) = 0;
};

}  // namespace runtime::messaging
