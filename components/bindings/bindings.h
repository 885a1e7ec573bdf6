// Output bindings: what is handed to a binding that sends data to an external
// system.
#pragma once

#include <map>
#include <string>

#include "platform/json/shape.h"

namespace runtime::bindings {

// One write to an output binding: the data as bytes and the binding's settings
// for this write.
struct WriteRequest {
    std::string Data{};
    std::map<std::string, std::string> Metadata{};
    bool operator==(const WriteRequest&) const = default;
};
constexpr auto jsonShape(platform::json::Of<WriteRequest>) {
    using namespace platform::json;
    return fields(field("data", &WriteRequest::Data, kAsBytes),
                  field("metadata", &WriteRequest::Metadata));
}

}  // namespace runtime::bindings
