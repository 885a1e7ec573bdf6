// The state store contract: the key/value component behind the state routes,
// its request and result records, and the settings a store is started with.
// Callers reach a store only through `StateStore`.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "platform/json/shape.h"

namespace runtime::state {

// Read options; the consistency text is passed to the store unread.
struct GetStateOption {
    std::string Consistency{};
    bool operator==(const GetStateOption&) const = default;
};
constexpr auto jsonShape(platform::json::Of<GetStateOption>) {
    using namespace platform::json;
    return fields(field("consistency", &GetStateOption::Consistency));
}

// The read of one key.
struct GetRequest {
    std::string Key{};
    GetStateOption Options{};
    bool operator==(const GetRequest&) const = default;
};
constexpr auto jsonShape(platform::json::Of<GetRequest>) {
    using namespace platform::json;
    return fields(field("key", &GetRequest::Key),
                  field("options", &GetRequest::Options, kOmitEmpty));
}

// The result of a read: the stored bytes and their current ETag.
struct GetResponse {
    std::string Data{};
    std::string ETag{};
    std::map<std::string, std::string> Metadata{};
    bool operator==(const GetResponse&) const = default;
};
constexpr auto jsonShape(platform::json::Of<GetResponse>) {
    using namespace platform::json;
    return fields(field("data", &GetResponse::Data, kAsBytes),
                  field("etag", &GetResponse::ETag, kOmitEmpty),
                  field("metadata", &GetResponse::Metadata));
}

// How often and how far apart a write or a delete is tried.
struct RetryPolicy {
    // The wait after a failed attempt, before any doubling.
    std::chrono::nanoseconds Interval{};
    // The number of attempts; 0 or less means one plain attempt.
    std::int64_t Threshold{};
    // "" or "linear": the wait stays the same; "exponential": it doubles after
    // each failed attempt. Any other text is refused.
    std::string Pattern{};
    bool operator==(const RetryPolicy&) const = default;
};
constexpr auto jsonShape(platform::json::Of<RetryPolicy>) {
    using namespace platform::json;
    return fields(field("interval", &RetryPolicy::Interval),
                  field("threshold", &RetryPolicy::Threshold),
                  field("pattern", &RetryPolicy::Pattern, kOmitEmpty));
}

// Write options; concurrency and consistency are passed to the store unread.
struct SetStateOption {
    std::string Concurrency{};
    std::string Consistency{};
    runtime::state::RetryPolicy RetryPolicy{};
    bool operator==(const SetStateOption&) const = default;
};
constexpr auto jsonShape(platform::json::Of<SetStateOption>) {
    using namespace platform::json;
    return fields(field("concurrency", &SetStateOption::Concurrency, kOmitEmpty),
                  field("consistency", &SetStateOption::Consistency),
                  field("retryPolicy", &SetStateOption::RetryPolicy, kOmitEmpty));
}

// The write of one key.
struct SetRequest {
    std::string Key{};
    boost::json::value Value{};
    std::string ETag{};
    std::map<std::string, std::string> Metadata{};
    SetStateOption Options{};
    bool operator==(const SetRequest&) const = default;
};
constexpr auto jsonShape(platform::json::Of<SetRequest>) {
    using namespace platform::json;
    return fields(field("key", &SetRequest::Key), field("value", &SetRequest::Value),
                  field("etag", &SetRequest::ETag, kOmitEmpty),
                  field("metadata", &SetRequest::Metadata),
                  field("options", &SetRequest::Options, kOmitEmpty));
}

// Delete options, shaped as a write's.
struct DeleteStateOption {
    std::string Concurrency{};
    std::string Consistency{};
    runtime::state::RetryPolicy RetryPolicy{};
    bool operator==(const DeleteStateOption&) const = default;
};
constexpr auto jsonShape(platform::json::Of<DeleteStateOption>) {
    using namespace platform::json;
    return fields(field("concurrency", &DeleteStateOption::Concurrency, kOmitEmpty),
                  field("consistency", &DeleteStateOption::Consistency),
                  field("retryPolicy", &DeleteStateOption::RetryPolicy, kOmitEmpty));
}

// The delete of one key.
struct DeleteRequest {
    std::string Key{};
    std::string ETag{};
    DeleteStateOption Options{};
    bool operator==(const DeleteRequest&) const = default;
};
constexpr auto jsonShape(platform::json::Of<DeleteRequest>) {
    using namespace platform::json;
    return fields(field("key", &DeleteRequest::Key),
                  field("etag", &DeleteRequest::ETag, kOmitEmpty),
                  field("options", &DeleteRequest::Options, kOmitEmpty));
}

// The settings a store is started with.
struct Metadata {
    std::map<std::string, std::string> Properties{};
    bool operator==(const Metadata&) const = default;
};
constexpr auto jsonShape(platform::json::Of<Metadata>) {
    using namespace platform::json;
    return fields(field("properties", &Metadata::Properties));
}

// A key/value store. Every operation reports failure by an error with a text.
// Implementations may be called from several threads at once; any locking is
// their own.
class StateStore {
  public:
    virtual ~StateStore() = default;

    virtual platform::Error BulkDelete(const std::vector<DeleteRequest>& req) = 0;
    virtual platform::Error BulkSet(const std::vector<SetRequest>& req) = 0;
    virtual platform::Error Delete(const DeleteRequest& req) = 0;
    // No result and no error means the key is absent.
    virtual platform::Result<std::optional<GetResponse>> Get(const GetRequest& req) = 0;
    virtual platform::Error Init(const Metadata& metadata) = 0;
    virtual platform::Error Set(const SetRequest& req) = 0;
};

}  // namespace runtime::state
