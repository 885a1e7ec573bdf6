// The actor routes: each takes the actor from the path, builds one request
// of the actor runtime contract and answers with what the runtime gives.
// State writes ask first whether the actor is hosted here, before the body
// is decoded.
#include "pkg/actors/actors.h"

#include <boost/json/value.hpp>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/http/api.h"
#include "pkg/http/errors.h"
#include "pkg/http/handler_support.h"
#include "pkg/http/responses.h"

namespace runtime::http {
namespace {

using platform::http::RequestContext;
namespace actors = runtime::actors;

constexpr std::string_view kNoResult = "the actor runtime gave neither a result nor an error";

// The path parameters every actor route has.
struct ActorPath {
    std::string type;
    std::string id;
};

ActorPath actorPath(const RequestContext& c) {
    return {std::string(c.UserValue("actorType")), std::string(c.UserValue("actorId"))};
}

// A request that names one state key of the path's actor.
template <class Request>
Request stateKeyRequest(const RequestContext& c) {
    return Request{.ActorID = std::string(c.UserValue("actorId")),
                   .ActorType = std::string(c.UserValue("actorType")),
                   .Key = std::string(c.UserValue("key"))};
}

// Names the path's reminder or timer, and its actor, on a request.
template <class Request>
void nameFromPath(const RequestContext& c, Request& req) {
    req.Name = c.UserValue("name");
    req.ActorType = c.UserValue("actorType");
    req.ActorID = c.UserValue("actorId");
}

template <class Request>
Request namedRequest(const RequestContext& c) {
    Request req;
    nameFromPath(c, req);
    return req;
}

// Answers an operation that gives no value: `error` with the error's text when
// it failed, else the success status without a body.
void respondOutcome(RequestContext& c, const platform::Error& err, ErrorCode error,
                    int successStatus) {
    if (err) {
        respondError(c, error, err.Text());
    } else {
        respondEmpty(c, successStatus);
    }
}

// Answers 400 when the actor is not hosted here; true when the handler may go on.
bool requireHosted(actors::Actors& runtime, const std::string& type, const std::string& id,
                   RequestContext& c) {
    if (runtime.IsActorHosted({.ActorID = id, .ActorType = type})) return true;
    respondError(c, kErrActorInstanceMissing, "");
    return false;
}

// Answers `error` when the body does not decode into `out`; true when the
// handler may go on.
template <class T>
bool decodeBody(const platform::json::Codec& json, RequestContext& c, T& out, ErrorCode error) {
    if (platform::Error err = json.Unmarshal(c.Body(), out)) {
        respondError(c, error, err.Text());
        return false;
    }
    return true;
}

// A reminder or timer from the body, named with its actor by the path whatever
// the body says; answers 400 when the body does not decode.
template <class Request>
bool decodeSchedule(const platform::json::Codec& json, RequestContext& c, Request& req) {
    if (!decodeBody(json, c, req, kErrMalformedRequest)) return false;
    nameFromPath(c, req);
    return true;
}

// The runtime's result, or null after answering `error` when the runtime gave
// an error or neither a result nor an error.
template <class T>
T* requireResult(platform::Result<std::optional<T>>& got, RequestContext& c, ErrorCode error) {
    if (got.error) {
        respondError(c, error, got.error.Text());
        return nullptr;
    }
    if (!got.value) {
        respondError(c, error, std::string(kNoResult));
        return nullptr;
    }
    return &*got.value;
}

}  // namespace

std::vector<Endpoint> api::constructActorEndpoints() const {
    auto endpoint = [this](std::initializer_list<std::string_view> methods, std::string_view route,
                           HandlerMember handler) {
        return boundEndpoint(*this, methods,
                             std::string("actors/<actorType>/<actorId>/").append(route), handler);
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
    if (!requirePresent(actor, c, kErrActorRuntimeNotFound)) return {};
    ActorPath path = actorPath(c);
    if (!requireHosted(*actor, path.type, path.id, c)) return {};

    actors::TransactionalRequest req{.ActorType = std::move(path.type),
                                     .ActorID = std::move(path.id)};
    if (!requirePresent(json, c, kErrActorStateTransaction, kNoCodec)) return {};
    if (!decodeBody(*json, c, req.Operations, kErrMalformedRequest)) return {};
    respondOutcome(c, actor->TransactionalStateOperation(req), kErrActorStateTransaction, 201);
    return {};
}

platform::Error api::onDirectActorMessage(RequestContext& c) const {
    if (!requirePresent(actor, c, kErrActorRuntimeNotFound)) return {};
    ActorPath path = actorPath(c);
    // One path segment, unlike the service invocation's rest of the path.
    actors::CallRequest req{.ActorType = std::move(path.type),
                            .ActorID = std::move(path.id),
                            .Method = std::string(c.UserValue("method")),
                            .Data = c.Body()};
    // Only the headers travel: the call carries neither the HTTP method nor the query.
    setHeaders(c, req.Metadata);

    auto called = actor->Call(req);
    actors::CallResponse* result = requireResult(called, c, kErrInvokeActor);
    if (result == nullptr) return {};
    respondWithResult(*this, c, result->Metadata, std::move(result->Data), kErrInvokeActor);
    return {};
}

platform::Error api::onSaveActorState(RequestContext& c) const {
    if (!requirePresent(actor, c, kErrActorRuntimeNotFound)) return {};
    auto req = stateKeyRequest<actors::SaveStateRequest>(c);
    if (!requireHosted(*actor, req.ActorType, req.ActorID, c)) return {};

    if (!requirePresent(json, c, kErrActorSaveState, kNoCodec)) return {};
    if (!decodeBody(*json, c, req.Value, kErrDeserializeHTTPBody)) return {};
    respondOutcome(c, actor->SaveState(req), kErrActorSaveState, 201);
    return {};
}

platform::Error api::onGetActorState(RequestContext& c) const {
    if (!requirePresent(actor, c, kErrActorRuntimeNotFound)) return {};
    auto got = actor->GetState(stateKeyRequest<actors::GetStateRequest>(c));
    if (actors::StateResponse* state = requireResult(got, c, kErrActorGetState)) {
        // The stored bytes go out as they are, not re-encoded.
        respondWithJSON(c, 200, std::move(state->Data));
    }
    return {};
}

platform::Error api::onDeleteActorState(RequestContext& c) const {
    if (!requirePresent(actor, c, kErrActorRuntimeNotFound)) return {};
    const auto req = stateKeyRequest<actors::DeleteStateRequest>(c);
    if (!requireHosted(*actor, req.ActorType, req.ActorID, c)) return {};

    respondOutcome(c, actor->DeleteState(req), kErrActorDeleteState, 200);
    return {};
}

platform::Error api::onCreateActorReminder(RequestContext& c) const {
    if (!requirePresent(actor, c, kErrActorRuntimeNotFound)) return {};
    actors::CreateReminderRequest req;
    if (!requirePresent(json, c, kErrCreateReminder, kNoCodec)) return {};
    if (!decodeSchedule(*json, c, req)) return {};
    respondOutcome(c, actor->CreateReminder(req), kErrCreateReminder, 200);
    return {};
}

platform::Error api::onCreateActorTimer(RequestContext& c) const {
    if (!requirePresent(actor, c, kErrActorRuntimeNotFound)) return {};
    actors::CreateTimerRequest req;
    if (!requirePresent(json, c, kErrCreateTimer, kNoCodec)) return {};
    if (!decodeSchedule(*json, c, req)) return {};
    respondOutcome(c, actor->CreateTimer(req), kErrCreateTimer, 200);
    return {};
}

platform::Error api::onDeleteActorReminder(RequestContext& c) const {
    if (!requirePresent(actor, c, kErrActorRuntimeNotFound)) return {};
    respondOutcome(c, actor->DeleteReminder(namedRequest<actors::DeleteReminderRequest>(c)),
                   kErrDeleteReminder, 200);
    return {};
}

platform::Error api::onDeleteActorTimer(RequestContext& c) const {
    if (!requirePresent(actor, c, kErrActorRuntimeNotFound)) return {};
    respondOutcome(c, actor->DeleteTimer(namedRequest<actors::DeleteTimerRequest>(c)),
                   kErrDeleteTimer, 200);
    return {};
}

platform::Error api::onGetActorReminder(RequestContext& c) const {
    if (!requirePresent(actor, c, kErrActorRuntimeNotFound)) return {};
    auto got = actor->GetReminder(namedRequest<actors::GetReminderRequest>(c));
    if (got.error) {
        respondError(c, kErrActorGetReminder, got.error.Text());
        return {};
    }
    if (!requirePresent(json, c, kErrActorGetReminder, kNoCodec)) return {};
    // An absent reminder encodes as null.
    auto encoded = json->Marshal(got.value);
    if (encoded.error) {
        respondError(c, kErrActorGetReminder, encoded.error.Text());
    } else {
        respondWithJSON(c, 200, std::move(encoded.value));
    }
    return {};
}

}  // namespace runtime::http
