// The state routes: read, write and delete keys of the state store. Retry
// policies travel to the store inside the requests; the store runs them.
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/http/api.h"
#include "pkg/http/errors.h"
#include "pkg/http/handler_support.h"
#include "pkg/http/responses.h"

namespace runtime::http {
namespace {

using platform::http::RequestContext;

// A signed decimal with an optional sign. Malformed text gives 0, a number out
// of range the nearest bound: a bad query option is no failure.
std::int64_t parseQueryInt(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return 0;

    // The negative side reaches one further, to 2^63, which a signed 64-bit integer can't hold as
    // a positive number. That is why the digits are gathered unsigned.
    const std::uint64_t limit =
        negative ? std::uint64_t{1} << 63 : std::uint64_t{std::numeric_limits<std::int64_t>::max()};
    std::uint64_t magnitude = 0;
    bool outOfRange = false;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so the sum can't wrap. For 9223372036854775808 without a
        // sign, the last step has magnitude 922337203685477580 and digit 8; (limit - 8) / 10 is
        // 922337203685477579, so the number is out of range. With a minus sign the limit is one
        // higher, the quotient ends in 580, and the number fits.
        if (outOfRange || magnitude > (limit - digit) / 10) {
            // The scan goes on instead of returning the bound, since a later character that is no
            // digit must still turn the result into 0.
            outOfRange = true;
        } else {
            magnitude = magnitude * 10 + digit;
        }
    }
    if (outOfRange) {
        return negative ? std::numeric_limits<std::int64_t>::min()
                        : std::numeric_limits<std::int64_t>::max();
    }
    // Two's complement wrap-around gives the most negative value its due.
    return negative ? static_cast<std::int64_t>(std::uint64_t{0} - magnitude)
                    : static_cast<std::int64_t>(magnitude);
}

// Milliseconds as nanoseconds, held at the bounds of the duration instead of
// overflowing.
std::chrono::nanoseconds millisecondsToDuration(std::int64_t ms) {
    constexpr std::int64_t kPerMs = 1'000'000;
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    // The largest value that passes is 9223372036854, giving 9223372036854000000 ns; one
    // millisecond more would overflow the product.
    if (ms > kMax / kPerMs) return std::chrono::nanoseconds(kMax);
    // Integer division truncates toward zero, so this bound is -9223372036854 and the product
    // below stays in range.
    if (ms < kMin / kPerMs) return std::chrono::nanoseconds(kMin);
    return std::chrono::nanoseconds(ms * kPerMs);
}

}  // namespace

// Reading and deleting share one route and differ only by method. Writing has no key in its route
// because the keys come in the body.
std::vector<Endpoint> api::constructStateEndpoints() const {
    std::vector<Endpoint> list;
    list.reserve(3);
    list.push_back(boundEndpoint(*this, {"GET"}, "state/<key>", &api::onGetState));
    list.push_back(boundEndpoint(*this, {"POST"}, "state", &api::onPostState));
    list.push_back(boundEndpoint(*this, {"DELETE"}, "state/<key>", &api::onDeleteState));
    return list;
}

// With id "app" the key "k" becomes "app-k". Reads, writes and deletes must all go through here,
// or a key written by one would not be found by another.
std::string api::getModifiedStateKey(std::string_view key) const {
    if (id.empty()) return std::string(key);
    std::string modified;
    modified.reserve(id.size() + 1 + key.size());
    modified.append(id).append("-").append(key);
    return modified;
}

platform::Error api::onGetState(RequestContext& c) const {
    if (!requirePresent(stateStore, c, kErrStateStoreNotFound)) return {};
    const std::string_view key = c.UserValue("key");
    const runtime::state::GetRequest req{
        .Key = getModifiedStateKey(key),
        .Options = {.Consistency = std::string(c.QueryValue("consistency"))},
    };
    auto got = stateStore->Get(req);
    if (got.error) {
        respondError(c, kErrGetState, got.error.Text());
    } else if (!got.value) {
        respondError(c, kErrStateNotFound, "");
    } else {
        respondWithETaggedJSON(c, 200, std::move(got.value->Data), got.value->ETag);
    }
    return {};
}

platform::Error api::onPostState(RequestContext& c) const {
    if (!requirePresent(stateStore, c, kErrStateStoreNotFound)) return {};
    if (!requirePresent(json, c, kErrSaveRequest, kNoCodec)) return {};
    std::vector<runtime::state::SetRequest> reqs;
    if (platform::Error err = json->Unmarshal(c.Body(), reqs)) {
        respondError(c, kErrMalformedRequest, err.Text());
        return {};
    }
    if (!id.empty()) {
        for (runtime::state::SetRequest& r : reqs) r.Key = getModifiedStateKey(r.Key);
    }
    if (platform::Error err = stateStore->BulkSet(reqs)) {
        respondError(c, kErrSaveRequest, err.Text());
    } else {
        respondEmpty(c, 201);
    }
    return {};
}

platform::Error api::onDeleteState(RequestContext& c) const {
    if (!requirePresent(stateStore, c, kErrStateStoreNotFound)) return {};
    const std::string_view key = c.UserValue("key");
    const runtime::state::DeleteRequest req{
        .Key = getModifiedStateKey(key),
        .ETag = std::string(c.RequestHeader("If-Match")),
        .Options =
            {
                .Concurrency = std::string(c.QueryValue("concurrency")),
                .Consistency = std::string(c.QueryValue("consistency")),
                .RetryPolicy =
                    {
                        .Interval =
                            millisecondsToDuration(parseQueryInt(c.QueryValue("retryInterval"))),
                        .Threshold = parseQueryInt(c.QueryValue("retryThreshold")),
                        .Pattern = std::string(c.QueryValue("retryPattern")),
                    },
            },
    };
    if (platform::Error err = stateStore->Delete(req)) {
        std::string message = "failed deleting state with key ";
        message.append(key).append(": ").append(err.Text());
        respondError(c, kErrDeleteState, std::move(message));
    }
    // On success nothing is written: the answer goes out as 200 with no body.
    return {};
}

}  // namespace runtime::http
