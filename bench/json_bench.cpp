// Cost of the JSON codec on the API's hot paths, each beside Boost.JSON's own
// parse or serialize of the same bytes: decoding a state write list into
// records, and encoding the error body.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "components/state/store.h"
#include "pkg/http/errors.h"
#include "platform/json/json.h"

namespace {

namespace pj = platform::json;

using runtime::http::ErrorResponse;
using runtime::state::SetRequest;

// A POST "v1.0/state" body of `count` writes, each with a value object, an
// ETag, metadata and a retry policy.
std::string WriteList(std::int64_t count) {
    std::vector<SetRequest> list;
    for (std::int64_t i = 0; i < count; ++i) {
        SetRequest request;
        request.Key = "order-" + std::to_string(i);
        request.Value = boost::json::parse(R"({"item":"sensor","reading":21.5,"tags":["a","b"]})");
        request.ETag = "33";
        request.Metadata = {{"contentType", "application/json"}};
        request.Options = {
            .Concurrency = "first-write",
            .Consistency = "strong",
            .RetryPolicy = {
                .Interval = std::chrono::milliseconds(100), .Threshold = 3, .Pattern = "linear"}};
        list.push_back(std::move(request));
    }
    return pj::Strict().Marshal(list).value;
}

void DecodeWriteList(benchmark::State& state) {
    const std::string body = WriteList(state.range(0));
    for (auto _ : state) {
        std::vector<SetRequest> list;
        auto error = pj::Fast().Unmarshal(body, list);
        benchmark::DoNotOptimize(error);
        benchmark::DoNotOptimize(list);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}

void ParseWriteList(benchmark::State& state) {
    const std::string body = WriteList(state.range(0));
    for (auto _ : state) {
        auto value = boost::json::parse(body);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}

const ErrorResponse kErrorBody{"ERR_SAVE_REQUEST", "failed to set value after 3 retries"};

void EncodeErrorBody(benchmark::State& state) {
    for (auto _ : state) {
        auto bytes = pj::Strict().Marshal(kErrorBody);
        benchmark::DoNotOptimize(bytes);
    }
}

void SerializeErrorBody(benchmark::State& state) {
    const boost::json::value body = {{"errorCode", kErrorBody.ErrorCode},
                                     {"message", kErrorBody.Message}};
    for (auto _ : state) {
        auto bytes = boost::json::serialize(body);
        benchmark::DoNotOptimize(bytes);
    }
}

BENCHMARK(DecodeWriteList)->Arg(1)->Arg(100);
BENCHMARK(ParseWriteList)->Arg(1)->Arg(100);
BENCHMARK(EncodeErrorBody);
BENCHMARK(SerializeErrorBody);

}  // namespace

BENCHMARK_MAIN();
