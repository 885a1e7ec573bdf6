// The actor routes, served through the router over an in-memory listener,
// against a strict mock of the actor runtime: every call a case does not
// expect is a failure.
#include "pkg/actors/actors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/value.hpp>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/http/api.h"
#include "pkg/http/route_test_support.h"
#include "platform/json/json.h"

namespace runtime::actors {
// Records print as their JSON in failure messages.
template <platform::json::Record T>
void PrintTo(const T& value, std::ostream* os) {
    *os << platform::json::Fast().Marshal(value).value;
}
}  // namespace runtime::actors

namespace runtime::http {
namespace {

using ::testing::_;
using ::testing::Return;
using ::testing::StrictMock;
using namespace runtime::actors;
using routetest::emptyAnswer;
using routetest::errorAnswer;
using routetest::jsonAnswer;
using routetest::Served;

// Stands in for the runtime behind the handlers. Requests are matched with operator==, so an
// expectation that spells out a request checks the fields that its equality compares, not just
// that the call was made.
class MockRuntime : public Actors {
  public:
    MOCK_METHOD((platform::Result<std::optional<CallResponse>>), Call, (const CallRequest&),
                (override));
    MOCK_METHOD(platform::Error, CreateReminder, (const CreateReminderRequest&), (override));
    MOCK_METHOD(platform::Error, CreateTimer, (const CreateTimerRequest&), (override));
    MOCK_METHOD(platform::Error, DeleteReminder, (const DeleteReminderRequest&), (override));
    MOCK_METHOD(platform::Error, DeleteState, (const DeleteStateRequest&), (override));
    MOCK_METHOD(platform::Error, DeleteTimer, (const DeleteTimerRequest&), (override));
    MOCK_METHOD((platform::Result<std::optional<Reminder>>), GetReminder,
                (const GetReminderRequest&), (override));
    MOCK_METHOD((platform::Result<std::optional<StateResponse>>), GetState,
                (const GetStateRequest&), (override));
    // No case expects Init, so under StrictMock a handler that called it would fail its test.
    MOCK_METHOD(platform::Error, Init, (), (override));
    MOCK_METHOD(bool, IsActorHosted, (const ActorHostedRequest&), (override));
    MOCK_METHOD(platform::Error, SaveState, (const SaveStateRequest&), (override));
    MOCK_METHOD(platform::Error, TransactionalStateOperation, (const TransactionalRequest&),
                (override));
};

using Expect = std::function<void(MockRuntime&)>;

// The version and the two actor parameters that the router takes out of the path. The expected
// requests repeat fakeActorType and fakeActorID, so changing them here means changing them there
// too.
const std::string kActor = "/v1.0/actors/fakeActorType/fakeActorID/";
// A member without a value, which is not JSON. It serves two ends: to provoke decode errors, and
// to show that an earlier check answered before the body was decoded.
const std::string kMalformed = R"({"key":})";
const ActorHostedRequest kHostedRequest{.ActorID = "fakeActorID", .ActorType = "fakeActorType"};
const std::string k500 = "500 Internal Server Error";

// Expects exactly one hosted check, answered with yes. Used alone as a case's expectation it also
// says that no state operation may follow, because the strict mock rejects any further call. gMock
// does not enforce the order between this call and the operation unless a sequence is set up.
const Expect hosted = [](MockRuntime& m) {
    EXPECT_CALL(m, IsActorHosted(kHostedRequest)).WillOnce(Return(true));
};

// What the codec says of a body, for the expected error messages.
template <class T>
std::string decoderText(std::string_view body) {
    // T has to be the type that the handler decodes into, since the error text can depend on the
    // target. Asking the codec itself keeps its wording out of the expected answers.
    T into;
    return platform::json::Fast().Unmarshal(body, into).Text();
}

// The packed headers that Served::Exchange sends.
std::string exchangeHeaders(std::size_t bodySize) {
    // Each name is joined to its value by one marker and each pair to the next by another. For the
    // 8 bytes of "fakeData" the last pair is Content-Length with 8. The match is on the whole
    // string, so the order of the headers counts as well.
    return "Host&__header_equals__&test&__header_delim__&Content-Length&__header_equals__&" +
           std::to_string(bodySize);
}

boost::json::value parsed(std::string_view json) {
    boost::json::value v;
    // An Error converts to true when it holds a failure, so EXPECT_FALSE means the text decoded. A
    // bad literal is reported, but the test goes on with whatever v then holds.
    EXPECT_FALSE(platform::json::Fast().Unmarshal(json, v));
    return v;
}

// One exchange: the request to send, the runtime calls it must cause and the whole answer
// expected. The expectation is a function, not a mock, so that each case can be given a mock of
// its own.
struct Case {
    std::string name;
    std::string method;
    // May carry a query as well, as in "method/m?q=1".
    std::string path;  // below kActor
    std::string body;
    Expect expect;
    std::string answer;
};

// Serves the actor routes of an object holding `runtime` and `json`, and
// checks each answer.
void runCases(const std::vector<Case>& cases,
              const platform::json::Codec* json = &platform::json::Fast()) {
    // Each case gets a new mock, object and server, so no expectation or connection state leaks
    // into the next one. The trace names the case in any failure message.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared first and so destroyed last, after the server and the object that points to it.
        // Its destructor is where gMock reports expected calls that never came.
        StrictMock<MockRuntime> runtime;
        // Expectations have to be set before the exchange, as gMock requires them to be in place
        // before the mocked method is called.
        c.expect(runtime);
        const api a{.json = json, .actor = &runtime};
        Served served(a.constructActorEndpoints());
        EXPECT_EQ(served.Exchange(c.method, kActor + c.path, "", c.body), c.answer);
    }
}

// One registered endpoint, with its route pattern and a concrete path that matches it, so the same
// table can check the registration and drive real requests.
struct RouteRow {
    std::vector<std::string> methods;
    std::string route;
    std::string path;  // the route filled in, below kActor
};
// Rows stand in the order in which constructActorEndpoints adds its endpoints, because RouteList
// compares by index. state/<key> takes three rows, since saving, reading and deleting each have
// their own handler and methods. A new endpoint needs a row at the same position.
const std::vector<RouteRow> kRoutes = {
    {{"POST", "PUT"}, "state", "state"},
    {{"GET", "POST", "DELETE", "PUT"}, "method/<method>", "method/m"},
    {{"POST", "PUT"}, "state/<key>", "state/key1"},
    {{"GET"}, "state/<key>", "state/key1"},
    {{"DELETE"}, "state/<key>", "state/key1"},
    {{"POST", "PUT"}, "reminders/<name>", "reminders/r"},
    {{"POST", "PUT"}, "timers/<name>", "timers/t"},
    {{"DELETE"}, "reminders/<name>", "reminders/r"},
    {{"DELETE"}, "timers/<name>", "timers/t"},
    {{"GET"}, "reminders/<name>", "reminders/r"},
};

// Building the list needs neither a runtime nor a codec, so a default api is enough here.
TEST(ActorEndpoints, RouteList) {
    const api a;
    const std::vector<Endpoint> list = a.constructActorEndpoints();
    // A fatal assertion, because the loop below indexes kRoutes by the positions of the list and
    // would read past its end if the list were longer.
    ASSERT_EQ(list.size(), kRoutes.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        SCOPED_TRACE(kRoutes[i].route);
        EXPECT_EQ(list[i].Methods, kRoutes[i].methods);
        EXPECT_EQ(list[i].Route, "actors/<actorType>/<actorId>/" + kRoutes[i].route);
        EXPECT_EQ(list[i].Version, "v1.0");
    }
}

TEST(ActorEndpoints, EveryRouteAnswers400WithoutARuntime) {
    // No codec either: nothing but the missing runtime may be looked at.
    const api a;
    // One server takes all the exchanges of this test, 17 when the methods of the rows are added
    // up, so the routes are also tried side by side in one router.
    Served served(a.constructActorEndpoints());
    for (const RouteRow& row : kRoutes) {
        for (const std::string& method : row.methods) {
            SCOPED_TRACE(method + " " + row.path);
            // The malformed body goes out with each method. A handler that decoded before looking
            // for the runtime would give another error code, and one that used the absent runtime
            // would not get as far as an answer.
            EXPECT_EQ(served.Exchange(method, kActor + row.path, "", kMalformed),
                      jsonAnswer("400 Bad Request",
                                 R"({"errorCode":"ERR_ACTOR_RUNTIME_NOT_FOUND","message":""})"));
        }
    }
}

// Covers the three handlers that ask whether the actor is hosted. For the transaction and the
// save, decoding first would show as ERR_MALFORMED_REQUEST or ERR_DESERIALIZE_HTTP_BODY. The
// delete decodes no body, so there the case shows only that DeleteState is not reached.
TEST(ActorEndpoints, TheHostedCheckComesBeforeTheBody) {
    const Expect notHosted = [](MockRuntime& m) {
        // This is the only call allowed, so a handler that went on to the state operation after
        // the 400 would fail on the strict mock.
        EXPECT_CALL(m, IsActorHosted(kHostedRequest)).WillOnce(Return(false));
    };
    const std::string missing = errorAnswer("400 Bad Request", "ERR_ACTOR_INSTANCE_MISSING", "");
    runCases({
        {"transaction", "POST", "state", kMalformed, notHosted, missing},
        {"transaction by PUT", "PUT", "state", kMalformed, notHosted, missing},
        {"save", "POST", "state/key1", kMalformed, notHosted, missing},
        {"save by PUT", "PUT", "state/key1", kMalformed, notHosted, missing},
        {"delete", "DELETE", "state/key1", kMalformed, notHosted, missing},
    });
}

// The expectations record how far each handler gets before it misses the codec. The transaction
// and the save have already asked whether the actor is hosted, creating a reminder or timer has
// asked the runtime nothing, and the reminder read has already fetched its reminder.
TEST(ActorEndpoints, RoutesThatNeedTheCodecAnswer500WithoutOne) {
    const std::string noCodec = "no JSON codec is set";
    const Expect nothing = [](MockRuntime&) {};
    const Expect reminderRead = [](MockRuntime& m) {
        // Any request will do here, as RemindersAndTimers checks the arguments of the same call.
        EXPECT_CALL(m, GetReminder(_))
            .WillOnce(Return(platform::Result<std::optional<Reminder>>{Reminder{}, {}}));
    };
    // "stored" is not valid JSON, so a 200 with exactly these bytes shows that the state read
    // neither parses nor encodes them.
    const Expect stateRead = [](MockRuntime& m) {
        EXPECT_CALL(m, GetState(_))
            .WillOnce(Return(platform::Result<std::optional<StateResponse>>{
                StateResponse{.Data = "stored"}, {}}));
    };
    // The null passed after the cases replaces the default codec of runCases.
    runCases(
        {
            {"transaction", "POST", "state", "[]", hosted,
             errorAnswer(k500, "ERR_ACTOR_STATE_TRANSACTION", noCodec)},
            {"save", "PUT", "state/key1", "1", hosted,
             errorAnswer(k500, "ERR_ACTOR_SAVE_STATE", noCodec)},
            {"reminder", "POST", "reminders/r", "{}", nothing,
             errorAnswer(k500, "ERR_CREATE_REMINDER", noCodec)},
            {"timer", "POST", "timers/t", "{}", nothing,
             errorAnswer(k500, "ERR_CREATE_TIMER", noCodec)},
            {"reminder read", "GET", "reminders/r", "", reminderRead,
             errorAnswer(k500, "ERR_ACTOR_GET_REMINDER", noCodec)},
            {"a state read needs no codec", "GET", "state/key1", "", stateRead,
             jsonAnswer("200 OK", "stored")},
        },
        nullptr);
}

// The lambdas below build expectations, each tied to the fixed actor and, for single keys, to
// key1. The ones that write or delete include the hosted check and the one that reads does not,
// which is the difference between these handlers.
TEST(ActorEndpoints, StateSaveReadDeleteAndTransactions) {
    auto save = [](boost::json::value value, platform::Error result = {}) -> Expect {
        // The value and the result are captured by copy, because the returned function runs later
        // in runCases, after the arguments of save are gone.
        return [value, result](MockRuntime& m) {
            hosted(m);
            EXPECT_CALL(m, SaveState(SaveStateRequest{.ActorID = "fakeActorID",
                                                      .ActorType = "fakeActorType",
                                                      .Key = "key1",
                                                      .Value = value}))
                .WillOnce(Return(result));
        };
    };
    // Two operations on the same key, an upsert and then a delete. Swapping them would change the
    // outcome, so the order of the list has to survive decoding.
    const std::string transactionBody =
        R"([{"operation":"upsert","request":{"key":"fakeKey1","value":{"data":"fakeData"}}},)"
        R"({"operation":"delete","request":{"key":"fakeKey1"}}])";
    // The request of each operation is compared as parsed JSON, so the match does not depend on
    // how the text was spaced. The actor comes from the path, as the body names none.
    const TransactionalRequest transaction{
        .Operations = {{.Operation = "upsert",
                        .Request = parsed(R"({"key":"fakeKey1","value":{"data":"fakeData"}})")},
                       {.Operation = "delete", .Request = parsed(R"({"key":"fakeKey1"})")}},
        .ActorType = "fakeActorType",
        .ActorID = "fakeActorID"};
    auto transact = [&transaction](platform::Error result = {}) -> Expect {
        // The transaction is captured by reference, which holds because runCases finishes within
        // this test. The result is a parameter of transact and has to be copied.
        return [&transaction, result](MockRuntime& m) {
            hosted(m);
            EXPECT_CALL(m, TransactionalStateOperation(transaction)).WillOnce(Return(result));
        };
    };
    // There is no hosted check here on purpose of the contract: GetState is the only call
    // expected, so a read that asked whether the actor is hosted would fail on the strict mock.
    auto read = [](platform::Result<std::optional<StateResponse>> result) -> Expect {
        return [result](MockRuntime& m) {
            EXPECT_CALL(m,
                        GetState(GetStateRequest{
                            .ActorID = "fakeActorID", .ActorType = "fakeActorType", .Key = "key1"}))
                .WillOnce(Return(result));
        };
    };
    // A delete goes through the hosted check like the writes, but success is answered with 200
    // where they give 201.
    auto remove = [](platform::Error result) -> Expect {
        return [result](MockRuntime& m) {
            hosted(m);
            EXPECT_CALL(m,
                        DeleteState(DeleteStateRequest{
                            .ActorID = "fakeActorID", .ActorType = "fakeActorType", .Key = "key1"}))
                .WillOnce(Return(result));
        };
    };
    // Shared by the failing cases of this test. Each expects this text as the message beside the
    // error code of its own route.
    const platform::Error failed = platform::Error::New("runtime <down>");
    const std::string fakeData = R"({"data":"fakeData"})";

    // A body that does not decode gives ERR_DESERIALIZE_HTTP_BODY for a single key but
    // ERR_MALFORMED_REQUEST for a transaction, so the two codes must not be merged. An empty save
    // body is an error, not a null value. The state read uses uneven spacing, which re-encoding
    // would lose. A read with neither value nor error has to become a 500 with a fixed text
    // instead of an empty 200.
    runCases({
        {"save an object", "POST", "state/key1", fakeData, save(parsed(fakeData)),
         emptyAnswer("201 Created")},
        {"save by PUT", "PUT", "state/key1", fakeData, save(parsed(fakeData)),
         emptyAnswer("201 Created")},
        {"a JSON text is saved as that text", "POST", "state/key1", R"("AQIDBhA=")",
         save(boost::json::string("AQIDBhA=")), emptyAnswer("201 Created")},
        {"an object with a text member", "PUT", "state/key1",
         R"({"data":"fakeData","data2":"AQIDBhA="})",
         save(boost::json::object{{"data", "fakeData"}, {"data2", "AQIDBhA="}}),
         emptyAnswer("201 Created")},
        {"a malformed save body", "POST", "state/key1", kMalformed, hosted,
         errorAnswer("400 Bad Request", "ERR_DESERIALIZE_HTTP_BODY",
                     decoderText<boost::json::value>(kMalformed))},
        {"an empty save body", "POST", "state/key1", "", hosted,
         errorAnswer("400 Bad Request", "ERR_DESERIALIZE_HTTP_BODY",
                     decoderText<boost::json::value>(""))},
        {"the save fails", "POST", "state/key1", "1", save(1, failed),
         errorAnswer(k500, "ERR_ACTOR_SAVE_STATE", failed.Text())},

        {"a transaction in body order", "POST", "state", transactionBody, transact(),
         emptyAnswer("201 Created")},
        {"a transaction by PUT", "PUT", "state", transactionBody, transact(),
         emptyAnswer("201 Created")},
        {"an object in place of the list", "POST", "state", fakeData, hosted,
         errorAnswer("400 Bad Request", "ERR_MALFORMED_REQUEST",
                     decoderText<std::vector<TransactionalOperation>>(fakeData))},
        {"the transaction fails", "POST", "state", transactionBody, transact(failed),
         errorAnswer(k500, "ERR_ACTOR_STATE_TRANSACTION", failed.Text())},

        {"a read gives the bytes unchanged, unasked whether hosted", "GET", "state/key1", "",
         read({StateResponse{.Data = "{\"data\": \"fakeData\" }"}, {}}),
         jsonAnswer("200 OK", "{\"data\": \"fakeData\" }")},
        {"the read fails", "GET", "state/key1", "", read({std::nullopt, failed}),
         errorAnswer(k500, "ERR_ACTOR_GET_STATE", failed.Text())},
        {"the read gives nothing", "GET", "state/key1", "", read({std::nullopt, {}}),
         errorAnswer(k500, "ERR_ACTOR_GET_STATE",
                     "the actor runtime gave neither a result nor an error")},

        {"a delete", "DELETE", "state/key1", "", remove({}), emptyAnswer("200 OK")},
        {"the delete fails", "DELETE", "state/key1", "", remove(failed),
         errorAnswer(k500, "ERR_ACTOR_DELETE_STATE", failed.Text())},
    });
}

// None of these routes asks whether the actor is hosted, so no expectation below includes that
// check and the strict mock would reject it.
TEST(ActorEndpoints, RemindersAndTimers) {
    const platform::Error failed = platform::Error::New("no hosts added");
    // Names another actor and another item on purpose of the check that the path wins:
    // decodeSchedule fills in name, type and id after decoding, so "other" must not reach the
    // runtime. The rest of the body has to come through unchanged. Reminders and timers share this
    // text.
    const std::string body =
        R"({"name":"other","ActorType":"other","actorID":"other","data":{"a":[1]},)"
        R"("dueTime":"1s","period":"2s","callback":"cb"})";
    // Name, type and id are those of the path, while Data, DueTime and Period are those of the
    // body.
    auto createReminder = [](platform::Error result) -> Expect {
        return [result](MockRuntime& m) {
            EXPECT_CALL(m, CreateReminder(CreateReminderRequest{.Name = "r",
                                                                .ActorType = "fakeActorType",
                                                                .ActorID = "fakeActorID",
                                                                .Data = parsed(R"({"a":[1]})"),
                                                                .DueTime = "1s",
                                                                .Period = "2s"}))
                .WillOnce(Return(result));
        };
    };
    // The name is t, from timers/t, and Callback is kept from the body, which the reminder
    // expectation above does not list.
    auto createTimer = [](platform::Error result) -> Expect {
        return [result](MockRuntime& m) {
            EXPECT_CALL(m, CreateTimer(CreateTimerRequest{.Name = "t",
                                                          .ActorType = "fakeActorType",
                                                          .ActorID = "fakeActorID",
                                                          .DueTime = "1s",
                                                          .Period = "2s",
                                                          .Callback = "cb",
                                                          .Data = parsed(R"({"a":[1]})")}))
                .WillOnce(Return(result));
        };
    };
    // A delete sends no body, so the whole request comes from the path.
    auto deleteReminder = [](platform::Error result) -> Expect {
        return [result](MockRuntime& m) {
            EXPECT_CALL(m,
                        DeleteReminder(DeleteReminderRequest{
                            .Name = "r", .ActorType = "fakeActorType", .ActorID = "fakeActorID"}))
                .WillOnce(Return(result));
        };
    };
    auto deleteTimer = [](platform::Error result) -> Expect {
        return [result](MockRuntime& m) {
            EXPECT_CALL(m,
                        DeleteTimer(DeleteTimerRequest{
                            .Name = "t", .ActorType = "fakeActorType", .ActorID = "fakeActorID"}))
                .WillOnce(Return(result));
        };
    };
    // Takes the whole Result, so that a case can give a reminder, nothing, an error, or a reminder
    // together with an error.
    auto getReminder = [](platform::Result<std::optional<Reminder>> result) -> Expect {
        return [result](MockRuntime& m) {
            EXPECT_CALL(m,
                        GetReminder(GetReminderRequest{
                            .Name = "r", .ActorType = "fakeActorType", .ActorID = "fakeActorID"}))
                .WillOnce(Return(result));
        };
    };
    // An empty set of expectations: with the strict mock it asserts that a body that does not
    // decode never reaches the runtime.
    const Expect nothing = [](MockRuntime&) {};
    // JSON has no form for NaN, so the codec refuses this reminder. It reaches the branch where
    // the runtime succeeded but the answer cannot be encoded.
    const Reminder unencodable{.Data = std::numeric_limits<double>::quiet_NaN()};

    // Unlike a state read, a reminder read with neither value nor error is a success and answers
    // null. Reminders are compared as text, so member order counts: empty actorID, actorType and
    // registeredTime are left out, while data, period and dueTime are written even when null or
    // empty. When the runtime gives a reminder and an error together, the error decides the
    // answer.
    runCases({
        {"a reminder named by the path", "POST", "reminders/r", body, createReminder({}),
         emptyAnswer("200 OK")},
        {"a reminder by PUT", "PUT", "reminders/r", body, createReminder({}),
         emptyAnswer("200 OK")},
        {"a malformed reminder", "POST", "reminders/r", kMalformed, nothing,
         errorAnswer("400 Bad Request", "ERR_MALFORMED_REQUEST",
                     decoderText<CreateReminderRequest>(kMalformed))},
        {"a reminder that is no object", "POST", "reminders/r", "[]", nothing,
         errorAnswer("400 Bad Request", "ERR_MALFORMED_REQUEST",
                     decoderText<CreateReminderRequest>("[]"))},
        {"the reminder fails", "POST", "reminders/r", body, createReminder(failed),
         errorAnswer(k500, "ERR_CREATE_REMINDER", failed.Text())},

        {"a timer named by the path", "POST", "timers/t", body, createTimer({}),
         emptyAnswer("200 OK")},
        {"a timer by PUT", "PUT", "timers/t", body, createTimer({}), emptyAnswer("200 OK")},
        {"a malformed timer", "PUT", "timers/t", kMalformed, nothing,
         errorAnswer("400 Bad Request", "ERR_MALFORMED_REQUEST",
                     decoderText<CreateTimerRequest>(kMalformed))},
        {"the timer fails", "POST", "timers/t", body, createTimer(failed),
         errorAnswer(k500, "ERR_CREATE_TIMER", failed.Text())},

        {"a reminder deleted", "DELETE", "reminders/r", "", deleteReminder({}),
         emptyAnswer("200 OK")},
        {"the reminder delete fails", "DELETE", "reminders/r", "", deleteReminder(failed),
         errorAnswer(k500, "ERR_DELETE_REMINDER", failed.Text())},
        {"a timer deleted", "DELETE", "timers/t", "", deleteTimer({}), emptyAnswer("200 OK")},
        {"the timer delete fails", "DELETE", "timers/t", "", deleteTimer(failed),
         errorAnswer(k500, "ERR_DELETE_TIMER", failed.Text())},

        {"no reminder reads as null", "GET", "reminders/r", "", getReminder({std::nullopt, {}}),
         jsonAnswer("200 OK", "null")},
        {"a reminder with only its name, type and id", "GET", "reminders/r", "",
         getReminder(
             {Reminder{.ActorID = "fakeActorID", .ActorType = "fakeActorType", .Name = "r"}, {}}),
         jsonAnswer("200 OK", R"({"actorID":"fakeActorID","actorType":"fakeActorType",)"
                              R"("name":"r","data":null,"period":"","dueTime":""})")},
        {"a full reminder, data in its own member order", "GET", "reminders/r", "",
         getReminder({Reminder{.Name = "r",
                               .Data = parsed(R"({"z":1,"a":0.5})"),
                               .Period = "2s",
                               .DueTime = "1s",
                               .RegisteredTime = "t0"},
                      {}}),
         jsonAnswer("200 OK", R"({"name":"r","data":{"z":1,"a":0.5},"period":"2s",)"
                              R"("dueTime":"1s","registeredTime":"t0"})")},
        {"the reminder read fails", "GET", "reminders/r", "",
         getReminder({Reminder{.Name = "r"}, failed}),
         errorAnswer(k500, "ERR_ACTOR_GET_REMINDER", failed.Text())},
        {"a reminder that does not encode", "GET", "reminders/r", "",
         getReminder({unencodable, {}}),
         errorAnswer(k500, "ERR_ACTOR_GET_REMINDER",
                     platform::json::Fast().Marshal(unencodable).error.Text())},
    });
}

// Follows a method call both ways: how the request is packed for the runtime, and how the status,
// headers and data it gives become the HTTP answer.
TEST(ActorEndpoints, MethodCalls) {
    // The verb serves only to work out the expected headers. A request without a body carries just
    // Host, except a POST, for which a Content-Length of 0 is expected too.
    auto call = [](std::string_view verb, std::string body,
                   platform::Result<std::optional<CallResponse>> result) -> Expect {
        // "headers" alone: neither the verb nor the query travels.
        std::string headers = body.empty() && verb != "POST" ? "Host&__header_equals__&test"
                                                             : exchangeHeaders(body.size());
        // The headers are worked out before this point because the body is moved away here and its
        // size would be lost. Metadata has to equal this single entry, so an added entry for the
        // verb or the query would fail the match.
        const CallRequest expected{.ActorType = "fakeActorType",
                                   .ActorID = "fakeActorID",
                                   .Method = "m",
                                   .Data = std::move(body),
                                   .Metadata = {{"headers", std::move(headers)}}};
        // Copies both, since the function runs after call has returned and its locals are gone.
        return [expected, result](MockRuntime& m) {
            EXPECT_CALL(m, Call(expected)).WillOnce(Return(result));
        };
    };
    // Metadata is the part that varies: http.status_code and headers steer the answer, and without
    // them it is a plain 200.
    auto response = [](std::map<std::string, std::string> metadata)
        -> platform::Result<std::optional<CallResponse>> {
        return {CallResponse{.Data = "answer", .Metadata = std::move(metadata)}, {}};
    };
    // Two headers in the packed form. In the relayed case only X-One is listed as an extra header
    // line of the answer, not the packed Content-Type.
    const std::string packed =
        "X-One&__header_equals__&1&__header_delim__&"
        "Content-Type&__header_equals__&text/plain";

    // The method is expected as "m" in each call, so the query is not part of it. Status 42 has to
    // turn into a 500 that names it, without the runtime's data or headers. The failing call also
    // carries a response with headers, which must not show, because requireResult looks at the
    // error before the value.
    runCases({
        {"status and headers relayed", "POST", "method/m?q=1", "fakeData",
         call("POST", "fakeData", response({{"http.status_code", "201"}, {"headers", packed}})),
         jsonAnswer("201 Created", "answer", "X-One: 1\r\n")},
        {"a GET with a query", "GET", "method/m?a=b", "", call("GET", "", response({})),
         jsonAnswer("200 OK", "answer")},
        {"DELETE", "DELETE", "method/m", "", call("DELETE", "", response({})),
         jsonAnswer("200 OK", "answer")},
        {"PUT", "PUT", "method/m", "d", call("PUT", "d", response({})),
         jsonAnswer("200 OK", "answer")},
        {"a status that HTTP cannot carry", "POST", "method/m", "d",
         call("POST", "d", response({{"http.status_code", "42"}, {"headers", packed}})),
         errorAnswer(k500, "ERR_INVOKE_ACTOR", "invalid status code 42")},
        {"the call fails", "POST", "method/m", "d",
         call("POST", "d",
              {CallResponse{.Metadata = {{"headers", packed}}},
               platform::Error::New("actor <gone>")}),
         errorAnswer(k500, "ERR_INVOKE_ACTOR", "actor <gone>")},
        {"the call gives nothing", "POST", "method/m", "d", call("POST", "d", {std::nullopt, {}}),
         errorAnswer(k500, "ERR_INVOKE_ACTOR",
                     "the actor runtime gave neither a result nor an error")},
    });
}

// A 1xx is no final answer: the client would wait for one that never comes.
TEST(ActorEndpoints, AMethodCallWithAnInformationalStatusIsAnswered500) {
    for (const std::string status : {"100", "101", "199"}) {
        SCOPED_TRACE(status);
        StrictMock<MockRuntime> runtime;
        EXPECT_CALL(runtime, Call(_))
            .WillOnce(Return(platform::Result<std::optional<CallResponse>>{
                CallResponse{.Data = "answer",
                             .Metadata = {{"http.status_code", status},
                                          {"headers", "X-One&__header_equals__&1"}}},
                {}}));
        const api a{.json = &platform::json::Fast(), .actor = &runtime};
        Served served(a.constructActorEndpoints());
        routetest::expectInformationalStatusRefused(served, kActor + "method/m", "ERR_INVOKE_ACTOR",
                                                    status);
    }
}

}  // namespace
}  // namespace runtime::http
