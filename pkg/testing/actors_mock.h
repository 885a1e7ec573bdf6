// A recording mock of the actor runtime for the API tests. Tests register
// the calls they expect, with the results to give back, and count the calls
// that arrived; the handlers reach the mock only through the contract.
#pragma once

#include <gmock/gmock.h>

#include <optional>
#include <ostream>

#include "pkg/actors/actors.h"
#include "platform/error/error.h"
#include "platform/json/json.h"

namespace runtime::actors {

// Records print as their JSON in the mock's failure reports.
template <platform::json::Record T>
void PrintTo(const T& value, std::ostream* os) {
    *os << platform::json::Fast().Marshal(value).value;
}

}  // namespace runtime::actors

namespace runtime::mocks {

class MockActors : public runtime::actors::Actors {
  public:
    using CallResult = platform::Result<std::optional<runtime::actors::CallResponse>>;
    using GetReminderResult = platform::Result<std::optional<runtime::actors::Reminder>>;
    using GetStateResult = platform::Result<std::optional<runtime::actors::StateResponse>>;

    // Every actor counts as hosted unless an expectation's action answers otherwise.
    MockActors();
    ~MockActors() override;

    MOCK_METHOD(CallResult, Call, (const runtime::actors::CallRequest& req), (override));
    MOCK_METHOD(platform::Error, CreateReminder,
                (const runtime::actors::CreateReminderRequest& req), (override));
    MOCK_METHOD(platform::Error, CreateTimer, (const runtime::actors::CreateTimerRequest& req),
                (override));
    MOCK_METHOD(platform::Error, DeleteReminder,
                (const runtime::actors::DeleteReminderRequest& req), (override));
    MOCK_METHOD(platform::Error, DeleteState, (const runtime::actors::DeleteStateRequest& req),
                (override));
    MOCK_METHOD(platform::Error, DeleteTimer, (const runtime::actors::DeleteTimerRequest& req),
                (override));
    // Without an action that returns one, no reminder: a test registers the error alone.
    MOCK_METHOD(GetReminderResult, GetReminder, (const runtime::actors::GetReminderRequest& req),
                (override));
    MOCK_METHOD(GetStateResult, GetState, (const runtime::actors::GetStateRequest& req),
                (override));
    MOCK_METHOD(platform::Error, Init, (), (override));
    MOCK_METHOD(bool, IsActorHosted, (const runtime::actors::ActorHostedRequest& req), (override));
    MOCK_METHOD(platform::Error, SaveState, (const runtime::actors::SaveStateRequest& req),
                (override));
    MOCK_METHOD(platform::Error, TransactionalStateOperation,
                (const runtime::actors::TransactionalRequest& req), (override));
};

}  // namespace runtime::mocks
