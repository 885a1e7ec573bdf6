// A recording mock of direct messaging for the API tests. Before the call is
// reported, the packed correlation header is taken out of the request's
// "headers" metadata, so a traced request, whose correlation value is fresh
// on every request, matches an expectation written for an untraced one.
#pragma once

#include <gmock/gmock.h>

#include <optional>
#include <ostream>

#include "pkg/messaging/direct_messaging.h"
#include "platform/error/error.h"

namespace runtime::messaging {

// How the mock facility shows the records in its failure reports.
void PrintTo(const DirectMessageRequest& req, std::ostream* os);
void PrintTo(const DirectMessageResponse& resp, std::ostream* os);

}  // namespace runtime::messaging

namespace runtime::mocks {

class MockDirectMessaging : public runtime::messaging::DirectMessaging {
  public:
    using InvokeResult = platform::Result<std::optional<runtime::messaging::DirectMessageResponse>>;

    // Strips the correlation item from req.Metadata["headers"] in place (the
    // entry is written even when nothing was removed, and created empty when
    // absent), then reports the call to `Invoked` and gives back its results.
    InvokeResult Invoke(runtime::messaging::DirectMessageRequest& req) override;

    // Where tests set their expectations: it sees the stripped request.
    MOCK_METHOD(InvokeResult, Invoked, (const runtime::messaging::DirectMessageRequest& req));
};

}  // namespace runtime::mocks
