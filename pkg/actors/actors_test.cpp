// The JSON shapes of the actor records: their keys, the member order and what
// is left out when empty.
#include "pkg/actors/actors.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/json.h"

namespace runtime::actors {
namespace {

// Encodes through Fast() and reports a failure with EXPECT rather than ASSERT, because ASSERT
// needs a function returning void. A failed encoding is therefore recorded and the caller still
// goes on to compare the returned text.
template <class T>
std::string encoded(const T& value) {
    auto result = platform::json::Fast().Marshal(value);
    EXPECT_FALSE(result.error) << result.error.Text();
    return result.value;
}

// The records have different types, so a case holds a closure that returns finished text instead
// of the value itself. The comparison is on the exact string: a changed key spelling, a moved
// member or added white space fails it.
TEST(ActorRecords, Encodings) {
    struct Case {
        std::string name;
        std::function<std::string()> encode;
        std::string json;
    };
    const std::vector<Case> cases = {
        {"a reminder with only its name, type and id",
         [] { return encoded(Reminder{.ActorID = "id", .ActorType = "t", .Name = "n"}); },
         R"({"actorID":"id","actorType":"t","name":"n","data":null,"period":"","dueTime":""})"},
        {"an empty reminder keeps data, period and due time", [] { return encoded(Reminder{}); },
         R"({"data":null,"period":"","dueTime":""})"},
        {"a full reminder",
         [] {
             // With all members set, registeredTime shows up as the last key. In the sparse cases
             // above it is left out when empty, while period and dueTime are written as "" and
             // empty data as null.
             return encoded(Reminder{.ActorID = "id",
                                     .ActorType = "t",
                                     .Name = "n",
                                     .Data = {{"a", 1}},
                                     .Period = "1s",
                                     .DueTime = "2s",
                                     .RegisteredTime = "now"});
         },
         R"({"actorID":"id","actorType":"t","name":"n","data":{"a":1},"period":"1s",)"
         R"("dueTime":"2s","registeredTime":"now"})"},
        {"an absent reminder", [] { return encoded(std::optional<Reminder>()); }, "null"},
        {"state and hosted requests put the id first",
         [] {
             // Two records are encoded and joined, so the expected text is two JSON objects back
             // to back rather than one document. Both spell the key actorId, unlike the reminder's
             // actorID.
             return encoded(SaveStateRequest{
                        .ActorID = "id", .ActorType = "t", .Key = "k", .Value = "v"}) +
                    encoded(ActorHostedRequest{.ActorID = "id", .ActorType = "t"});
         },
         R"({"actorId":"id","actorType":"t","key":"k","value":"v"})"
         R"({"actorId":"id","actorType":"t"})"},
        {"a call puts the type first, data as base64",
         [] {
             // Data is written as base64 of its bytes: "ok" is 6f 6b, which gives b2s= with one
             // padding character. Metadata stays plain text.
             return encoded(CallRequest{.ActorType = "t",
                                        .ActorID = "id",
                                        .Method = "m",
                                        .Data = "ok",
                                        .Metadata = {{"headers", "h"}}});
         },
         R"({"actorType":"t","actorId":"id","method":"m","data":"b2s=","metadata":{"headers":"h"}})"},
        {"field names as keys",
         [] {
             // Key styles mix here: operations, operation and request are lower case, while
             // ActorType and ActorID keep the spelling of the members. The timer request
             // capitalises its three keys.
             return encoded(TransactionalRequest{
                        .Operations = {{.Operation = "delete", .Request = {{"key", "k"}}}},
                        .ActorType = "t",
                        .ActorID = "id"}) +
                    encoded(DeleteTimerRequest{.Name = "n", .ActorType = "t", .ActorID = "id"});
         },
         R"({"operations":[{"operation":"delete","request":{"key":"k"}}],)"
         R"("ActorType":"t","ActorID":"id"})"
         R"({"Name":"n","ActorType":"t","ActorID":"id"})"},
    };
    // Encoding runs inside the trace scope, so a failure reported by encoded() also carries the
    // case's name.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.encode(), c.json);
    }
}

// What the records write reads back: a reminder keeps its data's member order,
// a transaction's operations keep their requests.
TEST(ActorRecords, ReadBackWhatTheyWrite) {
    // The data puts b before a on purpose: output that sorted its keys would give a before b and
    // fail the text comparison below. That comparison is what pins the order, since Boost.JSON
    // objects compare equal whatever the order of their members.
    const Reminder full{.ActorID = "id",
                        .ActorType = "type",
                        .Name = "r",
                        .Data = boost::json::parse(R"({"b":1,"a":2})"),
                        .Period = "1s",
                        .DueTime = "2s",
                        .RegisteredTime = "now"};
    const std::string reminder = encoded(full);
    EXPECT_EQ(reminder,
              R"({"actorID":"id","actorType":"type","name":"r","data":{"b":1,"a":2},"period":"1s",)"
              R"("dueTime":"2s","registeredTime":"now"})");
    // The target starts out empty, so the comparison also shows that reading an object fills the
    // optional; an empty optional never equals a plain value.
    std::optional<Reminder> reminderBack;
    ASSERT_FALSE(platform::json::Fast().Unmarshal(reminder, reminderBack));
    EXPECT_EQ(reminderBack, full);

    const boost::json::object body{{"data", "fakeData"}};
    // The first request nests an object inside an object and the second has no value key, so the
    // requests are checked as free-form JSON rather than as a fixed set of members.
    const std::vector<TransactionalOperation> operations{
        {"upsert", boost::json::object{{"key", "fakeKey1"}, {"value", body}}},
        {"delete", boost::json::object{{"key", "fakeKey1"}}},
    };
    const std::string wire =
        R"([{"operation":"upsert","request":{"key":"fakeKey1","value":{"data":"fakeData"}}},)"
        R"({"operation":"delete","request":{"key":"fakeKey1"}}])";
    // The list is written with Strict() and read back with Fast(), so the two have to agree on the
    // same wire text.
    auto strict = platform::json::Strict().Marshal(operations);
    ASSERT_FALSE(strict.error) << strict.error.Text();
    EXPECT_EQ(strict.value, wire);
    std::vector<TransactionalOperation> operationsBack;
    ASSERT_FALSE(platform::json::Fast().Unmarshal(wire, operationsBack));
    EXPECT_EQ(operationsBack, operations);
}

TEST(ActorRecords, FieldNameKeysMatchWithoutRegardToCase) {
    CreateTimerRequest timer;
    ASSERT_FALSE(platform::json::Fast().Unmarshal(
        R"({"name":"n","actortype":"t","ACTORID":"id","dueTime":"1s","period":"2s",)"
        R"("callback":"cb","data":[1]})",
        timer));
    // The extra parentheses keep the preprocessor from splitting the braced initialiser at its
    // commas into several macro arguments.
    EXPECT_EQ(timer, (CreateTimerRequest{.Name = "n",
                                         .ActorType = "t",
                                         .ActorID = "id",
                                         .DueTime = "1s",
                                         .Period = "2s",
                                         .Callback = "cb",
                                         .Data = boost::json::array{1}}));
}

}  // namespace
}  // namespace runtime::actors
