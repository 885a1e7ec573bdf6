// The actor routes: each takes the actor from the path, builds one request
// of the actor runtime contract and answers with what the runtime gives.
// State writes ask first whether the actor is hosted here, before the body
// is decoded.
#include "pkg/actors/actors.h"

#include <boost/json/value.hpp>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/http/api.h"
#include "pkg/http/errors.h"
#include "pkg/http/responses.h"

namespace runtime::http {
namespace {

using platform::http::RequestContext;
namespace actors = runtime::actors;

constexpr std::string_view kVersion = "v1.0";
constexpr std::string_view kNoResult = "the actor runtime gave neither a result nor an error";

// The path parameters every actor route has.
struct ActorPath {
    std::string type;
    std::string id;
};

ActorPath actorPath(const RequestContext& c) {
    return {std::string(c.UserValue("actorType")), std::string(c.UserValue("actorId"))};
}

void respondError(RequestContext& c, int code, std::string_view errorCode, std::string message) {
    respondWithError(c, code, NewErrorResponse(errorCode, std::move(message)));
}

// Answers 400 when there is no runtime; true when the handler may go on.
bool requireRuntime(const actors::Actors* runtime, RequestContext& c) {
    if (runtime != nullptr) return true;
    respondError(c, 400, kErrActorRuntimeNotFound, "");
    return false;
}

// Answers 400 when the actor is not hosted here; true when the handler may go on.
bool requireHosted(actors::Actors& runtime, const ActorPath& actor, RequestContext& c) {
    if (runtime.IsActorHosted({.ActorID = actor.id, .ActorType = actor.type})) return true;
    respondError(c, 400, kErrActorInstanceMissing, "");
    return false;
}

// HTTP writes three status digits; any other number would leave the answer unwritable.
bool writableStatus(std::int64_t status) { return status >= 100 && status <= 999; }

}  // namespace

std::vector<Endpoint> api::constructActorEndpoints() const {
    using Member = platform::Error (api::*)(RequestContext&) const;
    auto endpoint = [this](std::initializer_list<std::string_view> methods, std::string_view route,
                           Member handler) {
        Endpoint e{.Route = std::string("actors/<actorType>/<actorId>/").append(route),
                   .Version = std::string(kVersion),
                   .Handler = [this, handler](RequestContext& c) { return (this->*handler)(c); }};
        e.Methods.assign(methods.begin(), methods.end());
        return e;
    };
    std::vector<Endpoint> list;
    list.reserve(10);
    list.push_back(endpoint({"POST", "PUT"}, "state", &api::onActorStateTransaction));
    list.push_back(
        endpoint({"GET", "POST", "DELETE", "PUT"}, "method/<method>", &api::onDirectActorMessage));
    list.push_back(endpoint({"POST", "PUT"}, "state/<key>", &api::onSaveActorState));
    list.push_back(endpoint({"GET"}, "state/<key>", &api::onGetActorState));
    list.push_back(endpoint({"DELETE"}, "state/<key>", &api::onDeleteActorState));
    list.push_back(endpoint({"POST", "PUT"}, "reminders/<name>", &api::onCreateActorReminder));
    list.push_back(endpoint({"POST", "PUT"}, "timers/<name>", &api::onCreateActorTimer));
    list.push_back(endpoint({"DELETE"}, "reminders/<name>", &api::onDeleteActorReminder));
    list.push_back(endpoint({"DELETE"}, "timers/<name>", &api::onDeleteActorTimer));
    list.push_back(endpoint({"GET"}, "reminders/<name>", &api::onGetActorReminder));
    return list;
}

platform::Error api::onActorStateTransaction(RequestContext& c) const {
    if (!requireRuntime(actor, c)) return {};
    ActorPath path = actorPath(c);
    if (!requireHosted(*actor, path, c)) return {};

    actors::TransactionalRequest req{.ActorType = std::move(path.type),
                                     .ActorID = std::move(path.id)};
    if (platform::Error err = json->Unmarshal(c.Body(), req.Operations)) {
        respondError(c, 400, kErrMalformedRequest, err.text());
        return {};
    }
    if (platform::Error err = actor->TransactionalStateOperation(req)) {
        respondError(c, 500, kErrActorStateTransaction, err.text());
    } else {
        respondEmpty(c, 201);
    }
    return {};
}

platform::Error api::onDirectActorMessage(RequestContext& c) const {
    if (!requireRuntime(actor, c)) return {};
    ActorPath path = actorPath(c);
    // One path segment, unlike the service invocation's rest of the path.
    actors::CallRequest req{.ActorType = std::move(path.type),
                            .ActorID = std::move(path.id),
                            .Method = std::string(c.UserValue("method")),
                            .Data = c.Body()};
    // Only the headers travel: the call carries neither the HTTP method nor the query.
    setHeaders(c, req.Metadata);

    auto called = actor->Call(req);
    if (called.error) {
        respondError(c, 500, kErrInvokeActor, called.error.text());
        return {};
    }
    if (!called.value) {
        respondError(c, 500, kErrInvokeActor, std::string(kNoResult));
        return {};
    }
    actors::CallResponse& result = *called.value;
    const std::int64_t status = GetStatusCodeFromMetadata(result.Metadata);
    if (!writableStatus(status)) {
        respondError(c, 500, kErrInvokeActor, "invalid status code " + std::to_string(status));
        return {};
    }
    setHeadersOnRequest(result.Metadata, c);
    // Set after the result's headers, so a packed Content-Type never wins.
    respondWithJSON(c, static_cast<int>(status), std::move(result.Data));
    return {};
}

platform::Error api::onSaveActorState(RequestContext& c) const {
    if (!requireRuntime(actor, c)) return {};
    ActorPath path = actorPath(c);
    std::string key(c.UserValue("key"));
    if (!requireHosted(*actor, path, c)) return {};

    actors::SaveStateRequest req{
        .ActorID = std::move(path.id), .ActorType = std::move(path.type), .Key = std::move(key)};
    if (platform::Error err = json->Unmarshal(c.Body(), req.Value)) {
        respondError(c, 400, kErrDeserializeHTTPBody, err.text());
        return {};
    }
    if (platform::Error err = actor->SaveState(req)) {
        respondError(c, 500, kErrActorSaveState, err.text());
    } else {
        respondEmpty(c, 201);
    }
    return {};
}

platform::Error api::onGetActorState(RequestContext& c) const {
    if (!requireRuntime(actor, c)) return {};
    ActorPath path = actorPath(c);
    const actors::GetStateRequest req{.ActorID = std::move(path.id),
                                      .ActorType = std::move(path.type),
                                      .Key = std::string(c.UserValue("key"))};
    auto got = actor->GetState(req);
    if (got.error) {
        respondError(c, 500, kErrActorGetState, got.error.text());
    } else if (!got.value) {
        respondError(c, 500, kErrActorGetState, std::string(kNoResult));
    } else {
        // The stored bytes go out as they are, not re-encoded.
        respondWithJSON(c, 200, std::move(got.value->Data));
    }
    return {};
}

platform::Error api::onDeleteActorState(RequestContext& c) const {
    if (!requireRuntime(actor, c)) return {};
    ActorPath path = actorPath(c);
    std::string key(c.UserValue("key"));
    if (!requireHosted(*actor, path, c)) return {};

    const actors::DeleteStateRequest req{
        .ActorID = std::move(path.id), .ActorType = std::move(path.type), .Key = std::move(key)};
    if (platform::Error err = actor->DeleteState(req)) {
        respondError(c, 500, kErrActorDeleteState, err.text());
    } else {
        respondEmpty(c, 200);
    }
    return {};
}

platform::Error api::onCreateActorReminder(RequestContext& c) const {
    if (!requireRuntime(actor, c)) return {};
    ActorPath path = actorPath(c);
    std::string name(c.UserValue("name"));

    actors::CreateReminderRequest req;
    if (platform::Error err = json->Unmarshal(c.Body(), req)) {
        respondError(c, 400, kErrMalformedRequest, err.text());
        return {};
    }
    // The path names the reminder, whatever the body says.
    req.Name = std::move(name);
    req.ActorType = std::move(path.type);
    req.ActorID = std::move(path.id);
    if (platform::Error err = actor->CreateReminder(req)) {
        respondError(c, 500, kErrCreateReminder, err.text());
    } else {
        respondEmpty(c, 200);
    }
    return {};
}

platform::Error api::onCreateActorTimer(RequestContext& c) const {
    if (!requireRuntime(actor, c)) return {};
    ActorPath path = actorPath(c);
    std::string name(c.UserValue("name"));

    actors::CreateTimerRequest req;
    if (platform::Error err = json->Unmarshal(c.Body(), req)) {
        respondError(c, 400, kErrMalformedRequest, err.text());
        return {};
    }
    // The path names the timer, whatever the body says.
    req.Name = std::move(name);
    req.ActorType = std::move(path.type);
    req.ActorID = std::move(path.id);
    if (platform::Error err = actor->CreateTimer(req)) {
        respondError(c, 500, kErrCreateTimer, err.text());
    } else {
        respondEmpty(c, 200);
    }
    return {};
}

platform::Error api::onDeleteActorReminder(RequestContext& c) const {
    if (!requireRuntime(actor, c)) return {};
    ActorPath path = actorPath(c);
    const actors::DeleteReminderRequest req{.Name = std::string(c.UserValue("name")),
                                            .ActorType = std::move(path.type),
                                            .ActorID = std::move(path.id)};
    if (platform::Error err = actor->DeleteReminder(req)) {
        respondError(c, 500, kErrDeleteReminder, err.text());
    } else {
        respondEmpty(c, 200);
    }
    return {};
}

platform::Error api::onDeleteActorTimer(RequestContext& c) const {
    if (!requireRuntime(actor, c)) return {};
    ActorPath path = actorPath(c);
    const actors::DeleteTimerRequest req{.Name = std::string(c.UserValue("name")),
                                         .ActorType = std::move(path.type),
                                         .ActorID = std::move(path.id)};
    if (platform::Error err = actor->DeleteTimer(req)) {
        respondError(c, 500, kErrDeleteTimer, err.text());
    } else {
        respondEmpty(c, 200);
    }
    return {};
}

platform::Error api::onGetActorReminder(RequestContext& c) const {
    if (!requireRuntime(actor, c)) return {};
    ActorPath path = actorPath(c);
    const actors::GetReminderRequest req{.Name = std::string(c.UserValue("name")),
                                         .ActorType = std::move(path.type),
                                         .ActorID = std::move(path.id)};
    auto got = actor->GetReminder(req);
    if (got.error) {
        respondError(c, 500, kErrActorGetReminder, got.error.text());
        return {};
    }
    // An absent reminder encodes as null.
    auto encoded = json->Marshal(got.value);
    if (encoded.error) {
        respondError(c, 500, kErrActorGetReminder, encoded.error.text());
    } else {
        respondWithJSON(c, 200, std::move(encoded.value));
    }
    return {};
}

}  // namespace runtime::http
