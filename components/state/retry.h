// Runs one write or one delete under the retry policy that the request
// carries: up to `Threshold` attempts, with a wait after each failed one that
// stays the same ("" or "linear") or doubles ("exponential"). The waits block
// the calling thread.
#pragma once

#include <chrono>
#include <functional>

#include "components/state/store.h"
#include "platform/error/error.h"

namespace runtime::state {

using SetMethod = std::function<platform::Error(const SetRequest&)>;
using DeleteMethod = std::function<platform::Error(const DeleteRequest&)>;

// How a retry function waits between attempts.
using SleepFunction = std::function<void(std::chrono::nanoseconds)>;

// Calls `method` with `req` until an attempt succeeds or the policy's attempts
// are used up. A pattern other than "", "linear" and "exponential" is refused
// before any attempt. With a threshold of 0 or less, one attempt whose error
// is returned as it is.
platform::Error SetWithRetries(const SetMethod& method, const SetRequest& req);
platform::Error DeleteWithRetries(const DeleteMethod& method, const DeleteRequest& req);

// The same, waiting through `sleep` instead of sleeping the thread.
platform::Error SetWithRetries(const SetMethod& method, const SetRequest& req,
                               const SleepFunction& sleep);
platform::Error DeleteWithRetries(const DeleteMethod& method, const DeleteRequest& req,
                                  const SleepFunction& sleep);

}  // namespace runtime::state
