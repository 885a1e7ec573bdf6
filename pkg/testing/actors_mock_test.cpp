// The actor runtime mock: its default hosted answer and what an action makes
// of it, reminders that only an action can give, and requests handed on to
// actions as the caller's own objects.
#include "pkg/testing/actors_mock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace runtime::mocks {
namespace {

using runtime::actors::ActorHostedRequest;
using runtime::actors::CallRequest;
using runtime::actors::CallResponse;
using runtime::actors::GetReminderRequest;
using ::testing::Invoke;
using ::testing::Mock;
using ::testing::NiceMock;
using ::testing::Return;
using ::testing::StrictMock;

const ActorHostedRequest kActor{.ActorID = "fakeActorID", .ActorType = "fakeActorType"};

// Cases that end with no action of their own fall back to the ON_CALL default set in the
// MockActors constructor, which answers true.
TEST(MockActors, IsActorHostedAnswersTrueUnlessAnActionAnswersOtherwise) {
    struct Case {
        std::string name;
        std::function<void(MockActors&)> prepare;
        bool want;
    };
    const std::vector<Case> cases = {
        {"no expectation", [](MockActors&) {}, true},
        {"an expectation without an action",
         [](MockActors& m) { EXPECT_CALL(m, IsActorHosted(kActor)); }, true},
        {"an earlier expectation answered and cleared",
         [](MockActors& m) {
             // The call on the next line uses up this single false answer.
             // VerifyAndClearExpectations then drops the expectation but keeps ON_CALL defaults,
             // so the loop's later call gets true again.
             EXPECT_CALL(m, IsActorHosted(kActor)).WillOnce(Return(false));
             EXPECT_FALSE(m.IsActorHosted(kActor));
             EXPECT_TRUE(Mock::VerifyAndClearExpectations(&m));
         },
         true},
        {"an action that returns false",
         [](MockActors& m) { EXPECT_CALL(m, IsActorHosted(kActor)).WillOnce(Return(false)); },
         false},
        {"a function of the request",
         [](MockActors& m) {
             EXPECT_CALL(m, IsActorHosted(kActor))
                 .WillOnce(Invoke([](const ActorHostedRequest& req) {
                     // The request carries "fakeActorType", so this comparison gives false, which
                     // can be told apart from the default true.
                     return req.ActorType == "someOtherType";
                 }));
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Nice: the case without an expectation is not a failure of its own.
        NiceMock<MockActors> mock;
        // Runs before the checked call, since gMock needs expectations in place before the mock is
        // exercised.
        c.prepare(mock);
        EXPECT_EQ(c.want, mock.IsActorHosted(kActor));
    }
}

TEST(MockActors, GetReminderGivesNoReminderUnlessAnActionReturnsOne) {
    const GetReminderRequest req{.Name = "r", .ActorType = "fakeActorType", .ActorID = "id"};
    const platform::Error failure = platform::Error::New("no reminder store");
    struct Case {
        std::string name;
        // Empty means that no action is added, so gMock returns a default-constructed result: no
        // reminder and no error.
        std::optional<MockActors::GetReminderResult> registered;
        platform::Error wantError;
    };
    const std::vector<Case> cases = {
        {"the error alone registered", MockActors::GetReminderResult{.error = failure}, failure},
        {"no action", std::nullopt, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StrictMock<MockActors> mock;
        // Holding the expectation by reference lets the action be added only for the case that has
        // one. Times comes first because gMock rejects it after WillOnce.
        auto& expectation = EXPECT_CALL(mock, GetReminder(req)).Times(1);
        if (c.registered) expectation.WillOnce(Return(*c.registered));
        auto got = mock.GetReminder(req);
        // Holds in both cases: a registered error brings no reminder with it.
        EXPECT_EQ(std::nullopt, got.value);
        EXPECT_EQ(c.wantError, got.error);
    }
}

TEST(MockActors, CallHandsTheCallersRequestToTheActionAndCountsEveryCall) {
    CallRequest req{.ActorType = "fakeActorType",
                    .ActorID = "fakeActorID",
                    .Method = "m",
                    .Data = "fakeData",
                    .Metadata = {{"headers", "Host&__header_equals__&localhost"}}};
    const platform::Error failure = platform::Error::New("actor gone");

    StrictMock<MockActors> mock;
    // Call(req) matches by value, so an equal copy would match too. Recording addresses is what
    // shows that the action receives the caller's own object.
    std::vector<const CallRequest*> seen;
    // The two actions are used in order: the first call gets the echo, the second the failure. A
    // third call would exceed Times(2) and fail the test.
    EXPECT_CALL(mock, Call(req))
        .Times(2)
        .WillOnce(Invoke([&seen](const CallRequest& r) {
            seen.push_back(&r);
            return MockActors::CallResult{CallResponse{.Data = "echo " + r.Data}, {}};
        }))
        .WillOnce(Invoke([&seen, &failure](const CallRequest& r) {
            seen.push_back(&r);
            return MockActors::CallResult{std::nullopt, failure};
        }));

    auto first = mock.Call(req);
    // The action puts "echo " before the request's Data, so "fakeData" comes back as "echo
    // fakeData".
    EXPECT_EQ(CallResponse{.Data = "echo fakeData"}, first.value);
    EXPECT_FALSE(first.error);
    // A call whose action gives an error is recorded all the same.
    auto second = mock.Call(req);
    EXPECT_EQ(std::nullopt, second.value);
    EXPECT_EQ(failure, second.error);

    EXPECT_EQ((std::vector<const CallRequest*>{&req, &req}), seen)
        << "the action sees the caller's own request, not a copy";
    // Checks the call count here, while the mock is still alive: fewer than two calls would make
    // this false.
    EXPECT_TRUE(Mock::VerifyAndClearExpectations(&mock));
}

TEST(MockActors, InitTakesNoArguments) {
    const platform::Error failure = platform::Error::New("placement unreachable");
    StrictMock<MockActors> mock;
    // With no Times, gMock infers two calls from the two WillOnce clauses. The empty error is
    // given first and the failure second, so the checks below depend on their order.
    EXPECT_CALL(mock, Init()).WillOnce(Return(platform::Error{})).WillOnce(Return(failure));
    // An Error without a failure converts to false, so this call counts as success.
    EXPECT_FALSE(mock.Init());
    EXPECT_EQ(failure, mock.Init());
}

}  // namespace
}  // namespace runtime::mocks
