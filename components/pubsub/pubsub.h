// The publish/subscribe contract and its records.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "platform/error/error.h"
#include "platform/json/shape.h"

namespace runtime::pubsub {

// The settings a component is started with.
struct Metadata {
    // An empty map is still written, as null, because the shape below does not mark the field
    // omitEmpty.
    std::map<std::string, std::string> Properties{};
    bool operator==(const Metadata&) const = default;
};
constexpr auto jsonShape(platform::json::Of<Metadata>) {
    using namespace platform::json;
    return fields(field("properties", &Metadata::Properties));
}

struct PublishRequest {
    std::string Data{};
    std::string Topic{};
    bool operator==(const PublishRequest&) const = default;
};
constexpr auto jsonShape(platform::json::Of<PublishRequest>) {
    using namespace platform::json;
    return fields(field("data", &PublishRequest::Data, kAsBytes),
                  field("topic", &PublishRequest::Topic));
}

struct SubscribeRequest {
    std::string Topic{};
    bool operator==(const SubscribeRequest&) const = default;
};
constexpr auto jsonShape(platform::json::Of<SubscribeRequest>) {
    using namespace platform::json;
    return fields(field("topic", &SubscribeRequest::Topic));
}

// One message delivered to a subscriber.
struct NewMessage {
    std::string Data{};
    std::string Topic{};
    bool operator==(const NewMessage&) const = default;
};
constexpr auto jsonShape(platform::json::Of<NewMessage>) {
    using namespace platform::json;
    return fields(field("data", &NewMessage::Data, kAsBytes), field("topic", &NewMessage::Topic));
}

// A publish/subscribe component.
class PubSub {
  public:
    virtual ~PubSub() = default;

    // An error that tests true means failure, here as in the two calls below.
    virtual platform::Error Init(const Metadata& metadata) = 0;
    virtual platform::Error Publish(const PublishRequest& req) = 0;
    // The handler is taken by value, so an implementation can keep it after this call returns;
    // whatever it captures by reference must live as long as messages can arrive. Its returned
    // error reports the outcome of one message.
    virtual platform::Error Subscribe(
        const SubscribeRequest& req, std::function<platform::Error(const NewMessage&)> handler) = 0;
};

}  // namespace runtime::pubsub
