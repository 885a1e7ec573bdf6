// TestV1StateEndpoints: the three state routes served over the in-memory
// harness with the fake store behind them, read, written and deleted through
// real HTTP requests, retried writes and deletes counted attempt by attempt.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "components/state/store.h"
#include "pkg/http/api.h"
#include "pkg/http/api_test.h"
#include "pkg/http/api_test_fake_store.h"
#include "pkg/http/api_test_harness.h"
#include "platform/http/headers.h"
#include "platform/json/json.h"
#include "platform/testing/table_test.h"

namespace runtime::http {

namespace {

using namespace std::chrono_literals;
using runtime::state::SetRequest;

// The first value of a header of the answer.
std::string headerValue(const fakeHTTPResponse& resp, std::string_view name) {
    // The lookup ignores case, so asking for "ETag" also finds a header reported as "Etag".
    return std::string(resp.RawHeader.Value(name));
}

// A write list as the strict encoder puts it on the wire; its error is not examined.
std::string writeList(const SetRequest& req) {
    // The single request is wrapped in a vector because the write route takes a JSON array, so the
    // body has the form [{...}].
    return platform::json::Strict().Marshal(std::vector<SetRequest>{req}).value;
}

}  // namespace

// Shared by the ten sub-tests. The store and the API object are declared
// before the harness so that serving has ended before they go. The server is
// never shut down by a sub-test: it serves until the test ends.
struct TestV1StateEndpoints {
    fakeStateStore fakeStore{};
    // The API object only points to the store. It is given the fast codec, while the tests encode
    // their bodies with the strict one, so the two must agree on the wire format.
    api testAPI{.stateStore = &fakeStore, .json = &platform::json::Fast()};
    std::unique_ptr<fakeHTTPServer> fakeServer = newFakeHTTPServer();
    // The etag as a string of its own, ready to go into a write request, an If-Match text or a
    // comparison.
    const std::string etag{testETag};

    // The members are complete before this body runs, so the routes are built from a finished API
    // object, and the listener exists before the first sub-test sends a request.
    TestV1StateEndpoints() { fakeServer->StartServer(testAPI.constructStateEndpoints()); }
};

// The table is registered by a call at run time and not by a TEST macro, so its sub-tests exist
// only once this function has run. The lambdas capture nothing; what they share comes in through
// the fixture or is global, like retryCounter.
void registerTestV1StateEndpoints() {
    using T = TestV1StateEndpoints;
    platform::tabletest::RegisterTableTest<T>(
        "TestV1StateEndpoints",
        {
            {"Get state - 204 No Content Found",
             [](T& t) {
                 const std::string apiPath = "v1.0/state/bad-key";
                 // A missing key is expected to be an empty success, 204, and not a 404.
                 auto resp = t.fakeServer->DoRequest("GET", apiPath, "");
                 EXPECT_EQ(204, resp.StatusCode) << "reading non-existing key should return 204";
             }},
            {"Get state - Good Key",
             [](T& t) {
                 const std::string apiPath = "v1.0/state/good-key";
                 auto resp = t.fakeServer->DoRequest("GET", apiPath, "");
                 EXPECT_EQ(200, resp.StatusCode) << "reading existing key should succeed";
                 // The store's etag comes back in a response header, not in the body.
                 EXPECT_EQ(t.etag, headerValue(resp, "ETag")) << "failed to read etag";
             }},
            {"Update state - No ETag",
             [](T& t) {
                 const std::string apiPath = "v1.0/state";
                 // Only the key is set, so the write names no etag for the store to match.
                 const std::string body = writeList({.Key = "good-key"});
                 auto resp = t.fakeServer->DoRequest("POST", apiPath, body);
                 EXPECT_EQ(201, resp.StatusCode)
                     << "updating existing key without etag should succeed";
             }},
            {"Update state - Matching ETag",
             [](T& t) {
                 const std::string apiPath = "v1.0/state";
                 // A write carries its etag inside the JSON body, whereas a delete sends it in the
                 // If-Match header.
                 const std::string body = writeList({.Key = "good-key", .ETag = t.etag});
                 auto resp = t.fakeServer->DoRequest("POST", apiPath, body);
                 EXPECT_EQ(201, resp.StatusCode)
                     << "updating existing key with matching etag should succeed";
             }},
            {"Update state - Wrong ETag",
             [](T& t) {
                 const std::string apiPath = "v1.0/state";
                 const std::string body = writeList({.Key = "good-key", .ETag = "BAD ETAG"});
                 auto resp = t.fakeServer->DoRequest("POST", apiPath, body);
                 // A mismatched etag is expected to surface as a plain 500, for writes here and
                 // for deletes below.
                 EXPECT_EQ(500, resp.StatusCode)
                     << "updating existing key with wrong etag should fail";
             }},
            {"Delete state - No ETag",
             [](T& t) {
                 const std::string apiPath = "v1.0/state/good-key";
                 auto resp = t.fakeServer->DoRequest("DELETE", apiPath, "");
                 EXPECT_EQ(200, resp.StatusCode);
             }},
            {"Delete state - Matching ETag",
             [](T& t) {
                 const std::string apiPath = "v1.0/state/good-key";
                 // The one text in the last argument becomes If-Match; a second text would make
                 // DoRequest send no such header.
                 auto resp = t.fakeServer->DoRequest("DELETE", apiPath, "", std::nullopt, {t.etag});
                 EXPECT_EQ(200, resp.StatusCode);
             }},
            {"Delete state - Bad ETag",
             [](T& t) {
                 const std::string apiPath = "v1.0/state/good-key";
                 auto resp =
                     t.fakeServer->DoRequest("DELETE", apiPath, "", std::nullopt, {"BAD ETAG"});
                 EXPECT_EQ(500, resp.StatusCode);
             }},
            {"Delete state - With Retries",
             [](T& t) {
                 const std::string apiPath = "v1.0/state/failed-key";
                 // A delete has no body for its options, so the retry policy travels in the URL as
                 // "?retryInterval=100&retryPattern=linear&retryThreshold=3".
                 const std::map<std::string, std::string> params = {
                     {"retryInterval", "100"},
                     {"retryPattern", "linear"},
                     {"retryThreshold", "3"},
                 };
                 // The counter is global and shared with the other retry sub-test, so it starts
                 // from zero here; otherwise the attempts of both would add up.
                 retryCounter = 0;
                 (void)t.fakeServer->DoRequest("DELETE", apiPath, "", params, {"BAD ETAG"});
                 // A threshold of 3 means three attempts in all, the first included, not three
                 // more after it. The count is read once the answer is in, and the answer's status
                 // is left unchecked.
                 EXPECT_EQ(3, retryCounter.load()) << "should have tried 3 times";
             }},
            {"Set state - With Retries",
             [](T& t) {
                 const std::string apiPath = "v1.0/state";
                 // For a write the retry policy is part of the request itself. The short interval
                 // of 100 ns keeps the pauses between attempts negligible.
                 const std::string body = writeList({
                     .Key = "failed-key",
                     .ETag = "BAD ETAG",
                     .Options = {.RetryPolicy = {.Interval = 100ns,
                                                 .Threshold = 5,
                                                 .Pattern = "linear"}},
                 });
                 retryCounter = 0;
                 (void)t.fakeServer->DoRequest("POST", apiPath, body, std::nullopt, {"BAD ETAG"});
                 // The threshold differs from the 3 used for the delete, so a count of 5 shows
                 // that the policy was taken from this body.
                 EXPECT_EQ(5, retryCounter.load()) << "should have tried 5 times";
             }},
        });
}

}  // namespace runtime::http
