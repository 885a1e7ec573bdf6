// An actor runtime that does nothing: every actor is hosted, every operation
// succeeds, and calls and reads give no result. Benchmarks and fuzz targets
// derive from it and answer only the calls they need. Header-only, so that
// using it links none of the mocks' test libraries.
#pragma once

#include <optional>

#include "pkg/actors/actors.h"
#include "platform/error/error.h"

namespace runtime::mocks {

class NoOpActors : public runtime::actors::Actors {
  public:
    platform::Result<std::optional<runtime::actors::CallResponse>> Call(
        const runtime::actors::CallRequest&) override {
        return {};
    }
    platform::Error CreateReminder(const runtime::actors::CreateReminderRequest&) override {
        return {};
    }
    platform::Error CreateTimer(const runtime::actors::CreateTimerRequest&) override { return {}; }
    platform::Error DeleteReminder(const runtime::actors::DeleteReminderRequest&) override {
        return {};
    }
    platform::Error DeleteState(const runtime::actors::DeleteStateRequest&) override { return {}; }
    platform::Error DeleteTimer(const runtime::actors::DeleteTimerRequest&) override { return {}; }
    platform::Result<std::optional<runtime::actors::Reminder>> GetReminder(
        const runtime::actors::GetReminderRequest&) override {
        return {};
    }
    platform::Result<std::optional<runtime::actors::StateResponse>> GetState(
        const runtime::actors::GetStateRequest&) override {
        return {};
    }
    platform::Error Init() override { return {}; }
    bool IsActorHosted(const runtime::actors::ActorHostedRequest&) override { return true; }
    platform::Error SaveState(const runtime::actors::SaveStateRequest&) override { return {}; }
    platform::Error TransactionalStateOperation(
        const runtime::actors::TransactionalRequest&) override {
        return {};
    }
};

}  // namespace runtime::mocks
