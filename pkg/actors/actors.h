// The actor runtime contract: virtual actors with their state, state
// transactions, method calls, timers and reminders, and the records that its
// operations take and give. Callers reach the runtime only through `Actors`.
#pragma once

#include <boost/json/value.hpp>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "platform/json/shape.h"

namespace runtime::actors {

// Asks whether this runtime hosts the actor.
struct ActorHostedRequest {
    // The empty braces give a member a value even when an initialiser leaves it out, as in
    // Reminder{.ActorID = "7", .Name = "wake"}. Designated initialisers must follow declaration
    // order, so reordering members can break such callers.
    std::string ActorID{};
    std::string ActorType{};
    // Compares member by member, so a new member joins the comparison by itself. It reaches the
    // JSON only once it is also listed in the jsonShape below the record.
    bool operator==(const ActorHostedRequest&) const = default;
};
// The parameter has no name because only its type counts: it selects this overload among the
// jsonShape functions of the namespace.
constexpr auto jsonShape(platform::json::Of<ActorHostedRequest>) {
    using namespace platform::json;
    // The strings are the JSON keys, tied to members by pointer. Renaming a member leaves the JSON
    // alone, while changing a string changes what peers must send.
    return fields(field("actorId", &ActorHostedRequest::ActorID),
                  field("actorType", &ActorHostedRequest::ActorType));
}

// A call of one of the actor's methods.
struct CallRequest {
    // The type comes before the id here, the other way round from ActorHostedRequest. Both are
    // strings, so swapped positional initialisers would still compile.
    std::string ActorType{};
    std::string ActorID{};
    std::string Method{};
    std::string Data{};
    std::map<std::string, std::string> Metadata{};
    bool operator==(const CallRequest&) const = default;
};
constexpr auto jsonShape(platform::json::Of<CallRequest>) {
    using namespace platform::json;
    return fields(field("actorType", &CallRequest::ActorType),
                  field("actorId", &CallRequest::ActorID), field("method", &CallRequest::Method),
                  field("data", &CallRequest::Data, kAsBytes),
                  field("metadata", &CallRequest::Metadata));
}

// What the method answered; the metadata may carry a status and packed headers.
struct CallResponse {
    // Bytes, not a parsed JSON value, so a method may answer with something that is not JSON at
    // all.
    std::string Data{};
    std::map<std::string, std::string> Metadata{};
    bool operator==(const CallResponse&) const = default;
};
constexpr auto jsonShape(platform::json::Of<CallResponse>) {
    using namespace platform::json;
    return fields(field("data", &CallResponse::Data, kAsBytes),
                  field("metadata", &CallResponse::Metadata));
}

// What it takes to register a reminder. DueTime and Period are plain strings that nothing in this
// record parses or checks, so an implementation has to handle malformed ones.
struct CreateReminderRequest {
    std::string Name{};
    std::string ActorType{};
    std::string ActorID{};
    // Holds JSON of any kind and starts as null, so a null here does not tell whether the caller
    // set it.
    boost::json::value Data{};
    std::string DueTime{};
    std::string Period{};
    bool operator==(const CreateReminderRequest&) const = default;
};
constexpr auto jsonShape(platform::json::Of<CreateReminderRequest>) {
    using namespace platform::json;
    // Key spelling is mixed: the three naming fields are capitalised like the members, the rest
    // start in lower case, as in {"Name":"wake","ActorType":"cat","ActorID":"7","dueTime":"5s"}.
    return fields(field("Name", &CreateReminderRequest::Name),
                  field("ActorType", &CreateReminderRequest::ActorType),
                  field("ActorID", &CreateReminderRequest::ActorID),
                  field("data", &CreateReminderRequest::Data),
                  field("dueTime", &CreateReminderRequest::DueTime),
                  field("period", &CreateReminderRequest::Period));
}

// Like a reminder's registration, with a callback added. Data comes last here but fourth there, so
// positional initialisers cannot be carried from one record to the other.
struct CreateTimerRequest {
    std::string Name{};
    std::string ActorType{};
    std::string ActorID{};
    std::string DueTime{};
    std::string Period{};
    std::string Callback{};
    boost::json::value Data{};
    bool operator==(const CreateTimerRequest&) const = default;
};
constexpr auto jsonShape(platform::json::Of<CreateTimerRequest>) {
    using namespace platform::json;
    // The same mixed spelling as for reminders: capitals for the naming fields, lower case for the
    // others.
    return fields(field("Name", &CreateTimerRequest::Name),
                  field("ActorType", &CreateTimerRequest::ActorType),
                  field("ActorID", &CreateTimerRequest::ActorID),
                  field("dueTime", &CreateTimerRequest::DueTime),
                  field("period", &CreateTimerRequest::Period),
                  field("callback", &CreateTimerRequest::Callback),
                  field("data", &CreateTimerRequest::Data));
}

// Names one reminder or timer of an actor.
struct DeleteReminderRequest {
    std::string Name{};
    std::string ActorType{};
    std::string ActorID{};
    bool operator==(const DeleteReminderRequest&) const = default;
};
constexpr auto jsonShape(platform::json::Of<DeleteReminderRequest>) {
    using namespace platform::json;
    return fields(field("Name", &DeleteReminderRequest::Name),
                  field("ActorType", &DeleteReminderRequest::ActorType),
                  field("ActorID", &DeleteReminderRequest::ActorID));
}

// Has the same members and JSON keys as DeleteReminderRequest, but is a type of its own, so a
// timer's request cannot be passed to DeleteReminder by mistake.
struct DeleteTimerRequest {
    std::string Name{};
    std::string ActorType{};
    std::string ActorID{};
    bool operator==(const DeleteTimerRequest&) const = default;
};
constexpr auto jsonShape(platform::json::Of<DeleteTimerRequest>) {
    using namespace platform::json;
    return fields(field("Name", &DeleteTimerRequest::Name),
                  field("ActorType", &DeleteTimerRequest::ActorType),
                  field("ActorID", &DeleteTimerRequest::ActorID));
}

struct GetReminderRequest {
    std::string Name{};
    std::string ActorType{};
    std::string ActorID{};
    bool operator==(const GetReminderRequest&) const = default;
};
constexpr auto jsonShape(platform::json::Of<GetReminderRequest>) {
    using namespace platform::json;
    return fields(field("Name", &GetReminderRequest::Name),
                  field("ActorType", &GetReminderRequest::ActorType),
                  field("ActorID", &GetReminderRequest::ActorID));
}

// Names one state key of an actor.
struct DeleteStateRequest {
    std::string ActorID{};
    std::string ActorType{};
    std::string Key{};
    bool operator==(const DeleteStateRequest&) const = default;
};
constexpr auto jsonShape(platform::json::Of<DeleteStateRequest>) {
    using namespace platform::json;
    // State records spell the id "actorId", where the timer and reminder requests use "ActorID";
    // the two spellings are not interchangeable here.
    return fields(field("actorId", &DeleteStateRequest::ActorID),
                  field("actorType", &DeleteStateRequest::ActorType),
                  field("key", &DeleteStateRequest::Key));
}

struct GetStateRequest {
    std::string ActorID{};
    std::string ActorType{};
    std::string Key{};
    bool operator==(const GetStateRequest&) const = default;
};
constexpr auto jsonShape(platform::json::Of<GetStateRequest>) {
    using namespace platform::json;
    return fields(field("actorId", &GetStateRequest::ActorID),
                  field("actorType", &GetStateRequest::ActorType),
                  field("key", &GetStateRequest::Key));
}

struct SaveStateRequest {
    std::string ActorID{};
    std::string ActorType{};
    std::string Key{};
    // Any JSON value, null by default. It goes in as JSON, whereas StateResponse gives state back
    // as bytes, so a reader of the state has to parse it.
    boost::json::value Value{};
    bool operator==(const SaveStateRequest&) const = default;
};
constexpr auto jsonShape(platform::json::Of<SaveStateRequest>) {
    using namespace platform::json;
    return fields(field("actorId", &SaveStateRequest::ActorID),
                  field("actorType", &SaveStateRequest::ActorType),
                  field("key", &SaveStateRequest::Key), field("value", &SaveStateRequest::Value));
}

// The stored bytes of one state key.
struct StateResponse {
    // An empty string is still a result; GetState has a separate optional around this record to
    // express absence.
    std::string Data{};
    bool operator==(const StateResponse&) const = default;
};
constexpr auto jsonShape(platform::json::Of<StateResponse>) {
    using namespace platform::json;
    return fields(field("data", &StateResponse::Data, kAsBytes));
}

// A registered reminder. Its actor key is spelt "actorID", unlike every other
// record's "actorId".
struct Reminder {
    std::string ActorID{};
    std::string ActorType{};
    std::string Name{};
    boost::json::value Data{};
    std::string Period{};
    std::string DueTime{};
    // CreateReminderRequest has no such field, so a caller registering a reminder cannot supply
    // it.
    std::string RegisteredTime{};
    bool operator==(const Reminder&) const = default;
};
constexpr auto jsonShape(platform::json::Of<Reminder>) {
    using namespace platform::json;
    return fields(field("actorID", &Reminder::ActorID, kOmitEmpty),
                  field("actorType", &Reminder::ActorType, kOmitEmpty),
                  field("name", &Reminder::Name, kOmitEmpty), field("data", &Reminder::Data),
                  field("period", &Reminder::Period), field("dueTime", &Reminder::DueTime),
                  field("registeredTime", &Reminder::RegisteredTime, kOmitEmpty));
}

// What a state operation of a transaction does ("upsert", "delete", ...);
// passed to the runtime unchecked.
using OperationType = std::string;

// One step of a transaction. Request is free-form JSON, so decoding does not check that it suits
// Operation; an implementation must check its kind before reading members from it.
struct TransactionalOperation {
    OperationType Operation{};
    boost::json::value Request{};
    bool operator==(const TransactionalOperation&) const = default;
};
constexpr auto jsonShape(platform::json::Of<TransactionalOperation>) {
    using namespace platform::json;
    return fields(field("operation", &TransactionalOperation::Operation),
                  field("request", &TransactionalOperation::Request));
}

// State operations of one actor, applied together.
struct TransactionalRequest {
    // A vector, so the operations keep the order in which they were listed. It may be empty.
    std::vector<TransactionalOperation> Operations{};
    std::string ActorType{};
    std::string ActorID{};
    bool operator==(const TransactionalRequest&) const = default;
};
constexpr auto jsonShape(platform::json::Of<TransactionalRequest>) {
    using namespace platform::json;
    // The actor is named once for the whole list, with capitalised keys beside a lower-case one:
    // {"operations":[{"operation":"upsert","request":{}}],"ActorType":"cat","ActorID":"7"}.
    return fields(field("operations", &TransactionalRequest::Operations),
                  field("ActorType", &TransactionalRequest::ActorType),
                  field("ActorID", &TransactionalRequest::ActorID));
}

// The actor runtime. Every failure is an error with a text. Requests are the
// caller's, made for one call. Implementations may be called from several
// threads at once; any locking is their own.
class Actors {
  public:
    // Virtual so that an implementation can be destroyed through a pointer to Actors.
    virtual ~Actors() = default;

    // Gives a result whenever it gives no error.
    virtual platform::Result<std::optional<CallResponse>> Call(const CallRequest& req) = 0;
    // An Error tests true on failure, so success is the empty Error, as in `if (Error e = ...)
    // return e;`.
    virtual platform::Error CreateReminder(const CreateReminderRequest& req) = 0;
    virtual platform::Error CreateTimer(const CreateTimerRequest& req) = 0;
    virtual platform::Error DeleteReminder(const DeleteReminderRequest& req) = 0;
    virtual platform::Error DeleteState(const DeleteStateRequest& req) = 0;
    virtual platform::Error DeleteTimer(const DeleteTimerRequest& req) = 0;
    // Without an error, the reminder may still be absent.
    virtual platform::Result<std::optional<Reminder>> GetReminder(
        const GetReminderRequest& req) = 0;
    // Gives a result whenever it gives no error.
    virtual platform::Result<std::optional<StateResponse>> GetState(const GetStateRequest& req) = 0;
    virtual platform::Error Init() = 0;
    // Answers with a bare bool and has no way to report a failure, so a false cannot be told apart
    // from a lookup that went wrong.
    virtual bool IsActorHosted(const ActorHostedRequest& req) = 0;
    virtual platform::Error SaveState(const SaveStateRequest& req) = 0;
    // Gives one Error for the whole list, with no separate outcome for each operation.
    virtual platform::Error TransactionalStateOperation(const TransactionalRequest& req) = 0;
};

}  // namespace runtime::actors
