// The runtime's HTTP API: the object that holds the collaborators behind the
// routes, the route records it hands to whoever serves it, and its handlers.
// Handlers write their whole answer on the request context and give the
// router no error; they only read the object, so one object serves any
// number of requests at once.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "components/bindings/bindings.h"
#include "components/pubsub/pubsub.h"
#include "components/state/store.h"
#include "pkg/channel/channel.h"
#include "platform/error/error.h"
#include "platform/http/request_context.h"
#include "platform/json/json.h"
#include "platform/router/router.h"

namespace runtime::messaging {
class DirectMessaging;
}  // namespace runtime::messaging

namespace runtime::actors {
class Actors;
}  // namespace runtime::actors

namespace runtime::http {

// One route: served at "/" + Version + "/" + Route for each of Methods.
struct Endpoint {
    // Upper case, in the order the route builder gives.
    std::vector<std::string> Methods{};
    // "<name>" captures one path segment under that name; a trailing "*" the rest.
    std::string Route{};
    std::string Version{};
    platform::router::Handler Handler{};
};

// Registers every record with `router` for its methods joined by "," at
// "/" + Version + "/" + Route, in list order: how the routes are served, by
// the tests' harness and by anything else that serves them. A record that
// cannot be registered does not stop the others; the error names each one.
platform::Error RegisterEndpoints(platform::router::Router& router,
                                  const std::vector<Endpoint>& endpoints);

// The JSON body of an output-binding call: the binding's settings for this
// write and the data to send, any JSON value.
struct OutputBindingRequest {
    std::map<std::string, std::string> Metadata{};
    boost::json::value Data{};
    bool operator==(const OutputBindingRequest&) const = default;
};
constexpr auto jsonShape(platform::json::Of<OutputBindingRequest>) {
    using namespace platform::json;
    return fields(field("metadata", &OutputBindingRequest::Metadata),
                  field("data", &OutputBindingRequest::Data));
}

// The status an invocation result asks for: the decimal integer under
// "http.status_code" (optional sign, 64-bit range), unchecked against what
// HTTP can carry; 200 when the key is absent, empty or no such integer.
std::int64_t GetStatusCodeFromMetadata(const std::map<std::string, std::string>& metadata);

// The sender of one write to the named output binding.
using OutputBindingFn =
    std::function<platform::Error(const std::string&, const runtime::bindings::WriteRequest&)>;

// Collaborators are held, not owned: whoever builds the object keeps them alive
// while its routes serve. An absent `stateStore` or `actor` is the caller's
// fault (400); an absent `directMessaging`, `sendToOutputBindingFn` or `json`
// is the runtime's (500), answered by the routes that need it.
struct api {
    std::vector<Endpoint> endpoints{};
    runtime::messaging::DirectMessaging* directMessaging = nullptr;
    runtime::channel::AppChannel* appChannel = nullptr;
    runtime::state::StateStore* stateStore = nullptr;
    const platform::json::Codec* json = nullptr;
    runtime::actors::Actors* actor = nullptr;
    runtime::pubsub::PubSub* pubSub = nullptr;
    OutputBindingFn sendToOutputBindingFn{};
    // When not empty, the prefix of every state key.
    std::string id{};

    // The object's own route list.
    const std::vector<Endpoint>& APIEndpoints() const;

    // GET "state/<key>", POST "state", DELETE "state/<key>", each bound to this
    // object, which must outlive the records.
    std::vector<Endpoint> constructStateEndpoints() const;

    platform::Error onGetState(platform::http::RequestContext& c) const;
    platform::Error onPostState(platform::http::RequestContext& c) const;
    platform::Error onDeleteState(platform::http::RequestContext& c) const;

    // The key the store sees: "<id>-<key>", or the key alone when id is empty.
    std::string getModifiedStateKey(std::string_view key) const;

    // POST and PUT "bindings/<name>", bound to this object.
    std::vector<Endpoint> constructBindingsEndpoints() const;

    platform::Error onOutputBindingMessage(platform::http::RequestContext& c) const;

    // GET, POST, DELETE and PUT "invoke/<id>/method/*", bound to this object.
    std::vector<Endpoint> constructDirectMessagingEndpoints() const;

    platform::Error onDirectMessage(platform::http::RequestContext& c) const;

    // The ten routes below "actors/<actorType>/<actorId>/": state transactions,
    // one state key saved, read and deleted, method calls, and reminders and
    // timers created, read and deleted; bound to this object.
    std::vector<Endpoint> constructActorEndpoints() const;

    platform::Error onActorStateTransaction(platform::http::RequestContext& c) const;
    platform::Error onDirectActorMessage(platform::http::RequestContext& c) const;
    platform::Error onSaveActorState(platform::http::RequestContext& c) const;
    platform::Error onGetActorState(platform::http::RequestContext& c) const;
    platform::Error onDeleteActorState(platform::http::RequestContext& c) const;
    platform::Error onCreateActorReminder(platform::http::RequestContext& c) const;
    platform::Error onCreateActorTimer(platform::http::RequestContext& c) const;
    platform::Error onDeleteActorReminder(platform::http::RequestContext& c) const;
    platform::Error onDeleteActorTimer(platform::http::RequestContext& c) const;
    platform::Error onGetActorReminder(platform::http::RequestContext& c) const;

    // Packs every request header of `c`, in the context's visiting order, into
    // metadata["headers"]: "name&__header_equals__&value" items joined by
    // "&__header_delim__&", nothing escaped. A request without any header
    // leaves the map untouched.
    void setHeaders(const platform::http::RequestContext& c,
                    std::map<std::string, std::string>& metadata) const;

    // Sets each packed item of a result's metadata["headers"] on the answer of
    // `c`, in item order. An item without "&__header_equals__&" is skipped; a
    // second separator ends the value.
    void setHeadersOnRequest(const std::map<std::string, std::string>& metadata,
                             platform::http::RequestContext& c) const;
};

}  // namespace runtime::http
