// The state store of the API tests: fixed answers for fixed keys, no data
// kept. "good-key" always exists, holds "life is good" and accepts writes and
// deletes with no ETag or with testETag; "failed-key" runs its writes and
// deletes through the retry functions with operations that fail a fixed
// number of times, counting every attempt in retryCounter; any other key does
// not exist.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "components/state/store.h"
#include "platform/error/error.h"

namespace runtime::http {

// The ETag of "good-key": 33 bytes of punctuation, the apostrophe twice, so it
// must survive JSON escaping and an HTTP header byte for byte.
inline constexpr std::string_view testETag = "`~!@#$%^&*()_+-={}[]|\\:\";'<>?,./'";

// Attempts of the failing operations across the whole process: tests set it
// to 0 before a request and read it after the answer. Atomic because the
// server's thread raises it while the test's thread owns the variable.
extern std::atomic<std::int64_t> retryCounter;

// Raise retryCounter; fail with "Simulated failure" while it is below 5
// (writes) or 3 (deletes). The request is ignored.
platform::Error flakySetMethod(const runtime::state::SetRequest& req);
platform::Error flakyDeleteMethod(const runtime::state::DeleteRequest& req);

// Stateless: no operation reads or changes the record, so any number of
// threads may use one instance.
class fakeStateStore final : public runtime::state::StateStore {
  public:
    std::int64_t counter = 0;

    // Each delete in order; the first error ends the run and is returned.
    platform::Error BulkDelete(const std::vector<runtime::state::DeleteRequest>& req) override;
    // Each write in order; the first error ends the run and is returned.
    platform::Error BulkSet(const std::vector<runtime::state::SetRequest>& req) override;
    platform::Error Delete(const runtime::state::DeleteRequest& req) override;
    // A new copy of "life is good" with testETag for "good-key"; nothing otherwise.
    platform::Result<std::optional<runtime::state::GetResponse>> Get(
        const runtime::state::GetRequest& req) override;
    platform::Error Init(const runtime::state::Metadata& metadata) override;
    platform::Error Set(const runtime::state::SetRequest& req) override;
};

}  // namespace runtime::http
