// The channel to the local application: how the runtime calls the
// application's own methods.
#pragma once

#include <map>
#include <string>

#include "platform/error/error.h"
#include "platform/json/shape.h"

namespace runtime::channel {

struct InvokeRequest {
    std::string Method{};
    std::string Payload{};
    std::map<std::string, std::string> Metadata{};
    bool operator==(const InvokeRequest&) const = default;
};
constexpr auto jsonShape(platform::json::Of<InvokeRequest>) {
    using namespace platform::json;
    return fields(field("method", &InvokeRequest::Method),
                  field("payload", &InvokeRequest::Payload, kAsBytes),
                  field("metadata", &InvokeRequest::Metadata));
}

struct InvokeResponse {
    std::string Data{};
    std::map<std::string, std::string> Metadata{};
    bool operator==(const InvokeResponse&) const = default;
};
constexpr auto jsonShape(platform::json::Of<InvokeResponse>) {
    using namespace platform::json;
    return fields(field("data", &InvokeResponse::Data, kAsBytes),
                  field("metadata", &InvokeResponse::Metadata));
}

// Implementations report a failed call in the error of the returned Result, beside the response
// value. The virtual destructor lets an owner destroy one through this base.
class AppChannel {
  public:
    virtual ~AppChannel() = default;

    virtual platform::Result<InvokeResponse> InvokeMethod(const InvokeRequest& req) = 0;
};

}  // namespace runtime::channel
