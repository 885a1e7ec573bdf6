// For the service invocation and header-packing tests of this package: a
// direct messaging that records what reached it, and the packed form of
// headers.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/messaging/direct_messaging.h"
#include "platform/error/error.h"

namespace runtime::http::invoketest {

using InvokeResult = platform::Result<std::optional<runtime::messaging::DirectMessageResponse>>;

// The separators of the packed headers, between a name and its value and
// between two items.
inline const std::string kEq = "&__header_equals__&";
inline const std::string kDelim = "&__header_delim__&";

// The packed form of the headers that routetest::Served::Exchange sends with a body.
inline std::string exchangeHeaders(std::size_t bodySize) {
    return "Host" + kEq + "test" + kDelim + "Content-Length" + kEq + std::to_string(bodySize);
}

// Records each invocation as it reached it and answers with the result the
// test set. Called on the server's threads while the test waits, hence the lock.
class RecordingMessaging final : public runtime::messaging::DirectMessaging {
  public:
    explicit RecordingMessaging(InvokeResult result = {runtime::messaging::DirectMessageResponse{},
                                                       {}})
        : result_(std::move(result)) {}

    InvokeResult Invoke(runtime::messaging::DirectMessageRequest& req) override {
        std::lock_guard lock(mutex_);
        requests_.push_back(req);
        return result_;
    }

    std::vector<runtime::messaging::DirectMessageRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

  private:
    const InvokeResult result_;
    mutable std::mutex mutex_;
    std::vector<runtime::messaging::DirectMessageRequest> requests_;
};

}  // namespace runtime::http::invoketest
