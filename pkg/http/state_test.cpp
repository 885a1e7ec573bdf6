// The state handlers, on bare request contexts and served through the router
// over an in-memory listener, against a store that records what reaches it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/http/api.h"
#include "pkg/http/errors.h"
#include "pkg/http/route_test_support.h"

namespace runtime::http {
namespace {

using namespace std::chrono_literals;
using platform::http::RequestContext;
using routetest::jsonAnswer;
using routetest::Served;
using runtime::state::DeleteRequest;
using runtime::state::GetRequest;
using runtime::state::GetResponse;
using runtime::state::SetRequest;

// 33 bytes of punctuation: quote, backslash and HTML characters must pass unchanged.
const std::string kETag = "`~!@#$%^&*()_+-={}[]|\\:\";'<>?,./'";

// Records every call; answers with what the test set. Called on the server's
// threads while the test waits, hence the lock.
class RecordingStore final : public runtime::state::StateStore {
  public:
    // One entry per call, in order of arrival. Bulk writes keep each list apart, so a call with an
    // empty list still leaves a trace.
    struct Calls {
        std::vector<GetRequest> gets;
        std::vector<std::vector<SetRequest>> bulkSets;
        std::vector<DeleteRequest> deletes;
    };

    // The tests write these three fields without the lock, so they have to be set before a server
    // starts using the store.
    platform::Result<std::optional<GetResponse>> getResult;
    platform::Error bulkSetError;
    platform::Error deleteError;

    // Hands out a copy made under the lock. A snapshot therefore stays as it was while later
    // requests add to the record, which the comparisons of before and after depend on.
    Calls calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    // The calls that no handler should make report a test failure instead of quietly succeeding,
    // so a handler that switches to another store method is noticed.
    platform::Error BulkDelete(const std::vector<DeleteRequest>&) override {
        ADD_FAILURE() << "BulkDelete is not called by the handlers";
        return {};
    }
    // The call is recorded before the preset error goes back, so a failing write counts as having
    // reached the store.
    platform::Error BulkSet(const std::vector<SetRequest>& req) override {
        std::lock_guard lock(mutex_);
        calls_.bulkSets.push_back(req);
        return bulkSetError;
    }
    platform::Error Delete(const DeleteRequest& req) override {
        std::lock_guard lock(mutex_);
        calls_.deletes.push_back(req);
        return deleteError;
    }
    // Returns a copy of the preset result, so repeated reads get the same answer.
    platform::Result<std::optional<GetResponse>> Get(const GetRequest& req) override {
        std::lock_guard lock(mutex_);
        calls_.gets.push_back(req);
        return getResult;
    }
    platform::Error Init(const runtime::state::Metadata&) override {
        ADD_FAILURE() << "Init is not called by the handlers";
        return {};
    }
    platform::Error Set(const SetRequest&) override {
        ADD_FAILURE() << "Set is not called by the handlers";
        return {};
    }

  private:
    // Mutable because the const snapshot method has to lock it as well.
    mutable std::mutex mutex_;
    Calls calls_;
};

// Two objects share one store and differ only in their id, so the key that arrives there shows
// which object handled a request.
TEST(StateEndpoints, RoutesAreBoundToTheirOwnObject) {
    RecordingStore store;
    const api prefixed{.stateStore = &store, .json = &platform::json::Fast(), .id = "app"};
    const api plain{.stateStore = &store, .json = &platform::json::Fast()};
    // An object set up by its fields alone lists no routes here; the state routes have to be
    // constructed explicitly.
    EXPECT_TRUE(plain.APIEndpoints().empty());

    // Both lists exist before either serves: each answers for its own object.
    const std::vector<Endpoint> prefixedRoutes = prefixed.constructStateEndpoints();
    const std::vector<Endpoint> plainRoutes = plain.constructStateEndpoints();
    // Stops the test on a wrong size, because the loop below indexes the list by the expected
    // positions.
    ASSERT_EQ(prefixedRoutes.size(), 3u);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"GET", "state/<key>"}, {"POST", "state"}, {"DELETE", "state/<key>"}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(prefixedRoutes[i].Methods, std::vector<std::string>{expected[i].first});
        EXPECT_EQ(prefixedRoutes[i].Route, expected[i].second);
        EXPECT_EQ(prefixedRoutes[i].Version, "v1.0");
    }

    struct Case {
        // A reference, not a copy: the two lists declared above outlive the loop that uses them.
        const std::vector<Endpoint>& routes;
        std::string storeKey;
    };
    for (const Case& c : {Case{prefixedRoutes, "app-k"}, Case{plainRoutes, "k"}}) {
        SCOPED_TRACE(c.storeKey);
        // The record grows over both rounds, so the checks compare with this snapshot. The number
        // of reads goes from 0 to 1 in the first round and from 1 to 2 in the second.
        const auto before = store.calls();
        Served served(c.routes);
        served.Exchange("GET", "/v1.0/state/k");
        // The same key twice in one body: both entries must arrive, each with the prefix, so
        // nothing is merged and no entry is skipped.
        served.Exchange("POST", "/v1.0/state", "", R"([{"key":"k"},{"key":"k"}])");
        served.Exchange("DELETE", "/v1.0/state/k");

        const auto after = store.calls();
        // The size is asserted before the last element is taken, since back() on an empty vector
        // is undefined.
        ASSERT_EQ(after.gets.size(), before.gets.size() + 1);
        EXPECT_EQ(after.gets.back().Key, c.storeKey);
        ASSERT_EQ(after.bulkSets.size(), before.bulkSets.size() + 1);
        ASSERT_EQ(after.bulkSets.back().size(), 2u);
        EXPECT_EQ(after.bulkSets.back()[0].Key, c.storeKey);
        EXPECT_EQ(after.bulkSets.back()[1].Key, c.storeKey);
        ASSERT_EQ(after.deletes.size(), before.deletes.size() + 1);
        EXPECT_EQ(after.deletes.back().Key, c.storeKey);
    }
}

// Calls the handlers directly, without router or server, so the route's key has to be put into the
// context by hand.
TEST(StateEndpoints, EveryRouteAnswers400WithoutAStore) {
    // Codec and id are both set, which leaves the absent store as the only reason for the 400.
    const api noStore{.json = &platform::json::Fast(), .id = "app"};
    for (const Endpoint& e : noStore.constructStateEndpoints()) {
        SCOPED_TRACE(e.Methods.front() + " " + e.Route);
        RequestContext c;
        c.SetUserValue("key", "k");
        c.SetRequestHeader("If-Match", kETag);
        // No error comes back from the handler although the answer is a 400: the refusal is
        // complete once it is written to the context.
        EXPECT_FALSE(e.Handler(c));
        EXPECT_EQ(c.Status(), 400);
        EXPECT_EQ(c.ContentType(), "application/json");
        EXPECT_EQ(c.ResponseBody(), R"({"errorCode":"ERR_STATE_STORE_NOT_FOUND","message":""})");
    }
}

// Each case checks both ends of a read: the request that the store receives and every byte that
// the client gets back.
TEST(StateEndpoints, ReadPassesKeyAndConsistencyAndAnswersWithTheStoredBytes) {
    struct Case {
        std::string name;
        std::string target;
        platform::Result<std::optional<GetResponse>> result;
        GetRequest request;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"held key: bytes unchanged, ETag byte for byte",
         "/v1.0/state/good-key?consistency=strong",
         {GetResponse{.Data = "life is good", .ETag = kETag}, {}},
         {.Key = "good-key", .Options = {.Consistency = "strong"}},
         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nEtag: " + kETag +
             "\r\nContent-Length: 12\r\n\r\nlife is good"},
        {"held key with an empty ETag",
         "/v1.0/state/k",
         {GetResponse{.Data = "{}"}, {}},
         {.Key = "k"},
         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nEtag: \r\n"
         "Content-Length: 2\r\n\r\n{}"},
        {"absent key: 204 without the error body",
         "/v1.0/state/bad-key",
         {std::nullopt, {}},
         {.Key = "bad-key"},
         "HTTP/1.1 204 No Content\r\nContent-Type: application/json\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new store for each case, so the recorded reads can be compared with a list of exactly
        // one request.
        RecordingStore store;
        store.getResult = c.result;
        const api a{.stateStore = &store, .json = &platform::json::Fast()};
        // Declared after the store and the api object and therefore destroyed before them, so the
        // server is gone before the things its handlers use.
        Served served(a.constructStateEndpoints());
        EXPECT_EQ(served.Exchange("GET", c.target), c.answer);
        // Compares whole requests, so a consistency value appearing where the query has none would
        // fail too.
        EXPECT_EQ(store.calls().gets, std::vector<GetRequest>{c.request});
    }
}

// Sends one list with a fully specified entry and a bare one, then an empty list, and compares
// everything the store received in a single step.
TEST(StateEndpoints, WritePassesTheDecodedListInBodyOrder) {
    RecordingStore store;
    const api a{.stateStore = &store, .json = &platform::json::Fast()};
    Served served(a.constructStateEndpoints());
    const std::string emptyCreated = "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n";

    // The query and headers are not read: the ETags and policies come in the body.
    EXPECT_EQ(served.Exchange("POST", "/v1.0/state?etag=x", "If-Match: y\r\n",
                              R"([{"key":"failed-key","value":{"a":1},"etag":"BAD ETAG",)"
                              R"("metadata":{"m":"v"},"options":{"concurrency":"first-write",)"
                              R"("consistency":"strong","retryPolicy":{"interval":100,)"
                              R"("threshold":5,"pattern":"linear"}}},{"key":"second"}])"),
              emptyCreated);
    // Writing nothing is a success as well, and it reaches the store as a call of its own.
    EXPECT_EQ(served.Exchange("POST", "/v1.0/state", "", "[]"), emptyCreated);

    // The interval of 100 in the body arrives as 100 ns, while the delete route reads a query
    // value of 100 as milliseconds. The entry "second" keeps the defaults in its other fields, and
    // the last, empty list comes from the "[]" request.
    const std::vector<std::vector<SetRequest>> expected = {
        {{.Key = "failed-key",
          .Value = boost::json::object{{"a", 1}},
          .ETag = "BAD ETAG",
          .Metadata = {{"m", "v"}},
          .Options = {.Concurrency = "first-write",
                      .Consistency = "strong",
                      .RetryPolicy = {.Interval = 100ns, .Threshold = 5, .Pattern = "linear"}}},
         {.Key = "second"}},
        {},
    };
    EXPECT_EQ(store.calls().bulkSets, expected);
}

// Each case sends one delete and compares the complete request at the store, so the options that a
// query leaves out are checked to be at their defaults.
TEST(StateEndpoints, DeleteTakesItsOptionsFromTheQueryAndIfMatch) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    struct Case {
        std::string name;
        std::string query;
        std::string headers;
        DeleteRequest request;
    };
    // Numbers are taken whole or not at all: "1x" gives 0, not 1. "%2B-3" arrives as "+-3"; one
    // sign is removed and the second is no digit, so it gives 0 too. For intervals,
    // 9223372036854775807 / 1000000 is 9223372036854 with a remainder, so that many milliseconds
    // convert exactly and one more is held at the bound.
    const std::vector<Case> cases = {
        {"every option",
         "retryInterval=100&retryPattern=linear&retryThreshold=3&concurrency=first-write&"
         "consistency=strong",
         "If-Match: " + kETag + "\r\n",
         {.Key = "k",
          .ETag = kETag,
          .Options = {.Concurrency = "first-write",
                      .Consistency = "strong",
                      .RetryPolicy = {.Interval = 100ms, .Threshold = 3, .Pattern = "linear"}}}},
        {"no options", "", "", {.Key = "k"}},
        {"the pattern is passed unchecked",
         "retryPattern=Linear",
         "",
         {.Key = "k", .Options = {.RetryPolicy = {.Pattern = "Linear"}}}},
        {"empty numbers are 0", "retryInterval=&retryThreshold=", "", {.Key = "k"}},
        {"text that is no number is 0", "retryThreshold=abc&retryInterval=1x", "", {.Key = "k"}},
        {"one sign only", "retryThreshold=%2B-3&retryInterval=-", "", {.Key = "k"}},
        {"a plus sign, escaped in the query",
         "retryThreshold=%2B5&retryInterval=%2B7",
         "",
         {.Key = "k", .Options = {.RetryPolicy = {.Interval = 7ms, .Threshold = 5}}}},
        {"a minus sign",
         "retryThreshold=-2&retryInterval=-7",
         "",
         {.Key = "k", .Options = {.RetryPolicy = {.Interval = -7ms, .Threshold = -2}}}},
        {"a plain plus reads as a space, which is no number",
         "retryThreshold=+5",
         "",
         {.Key = "k"}},
        {"thresholds at and beyond the bounds",
         "retryThreshold=9223372036854775808",
         "",
         {.Key = "k", .Options = {.RetryPolicy = {.Threshold = kMax}}}},
        {"the most negative threshold",
         "retryThreshold=-9223372036854775808",
         "",
         {.Key = "k", .Options = {.RetryPolicy = {.Threshold = kMin}}}},
        {"below the most negative threshold",
         "retryThreshold=-99999999999999999999999",
         "",
         {.Key = "k", .Options = {.RetryPolicy = {.Threshold = kMin}}}},
        {"an out-of-range number followed by text is no number",
         "retryThreshold=99999999999999999999x",
         "",
         {.Key = "k"}},
        {"the largest interval that converts exactly",
         "retryInterval=9223372036854",
         "",
         {.Key = "k", .Options = {.RetryPolicy = {.Interval = 9223372036854000000ns}}}},
        {"a longer interval is held at the largest duration",
         "retryInterval=9223372036855",
         "",
         {.Key = "k", .Options = {.RetryPolicy = {.Interval = std::chrono::nanoseconds::max()}}}},
        {"an interval out of the 64-bit range, too",
         "retryInterval=99999999999999999999",
         "",
         {.Key = "k", .Options = {.RetryPolicy = {.Interval = std::chrono::nanoseconds::max()}}}},
        {"a negative interval is held at the smallest duration",
         "retryInterval=-9223372036855",
         "",
         {.Key = "k", .Options = {.RetryPolicy = {.Interval = std::chrono::nanoseconds::min()}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingStore store;
        const api a{.stateStore = &store, .json = &platform::json::Fast()};
        Served served(a.constructStateEndpoints());
        // The question mark is added only when there is a query, so the case without options sends
        // a bare path.
        const std::string target = "/v1.0/state/k" + (c.query.empty() ? "" : "?" + c.query);
        // Success writes nothing: 200 with no body and no content type.
        EXPECT_EQ(served.Exchange("DELETE", target, c.headers, "ignored"),
                  "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        // Exactly one delete is expected, whatever the options say: the retry policy is handed
        // over and the handler itself repeats nothing.
        EXPECT_EQ(store.calls().deletes, std::vector<DeleteRequest>{c.request});
    }
}

// A trailer comes after the body, where what stands in front of the server
// does not look: an If-Match there must not make the delete conditional. The
// head asks to close, so the request after it is never served either.
TEST(StateEndpoints, DeleteIgnoresAnIfMatchInTheTrailer) {
    RecordingStore store;
    const api a{.stateStore = &store, .json = &platform::json::Fast()};
    platform::router::Router router;
    ASSERT_FALSE(RegisterEndpoints(router, a.constructStateEndpoints()));
    platform::http::fixtures::ServingListener serving(router.Dispatcher());
    const std::string wire = platform::http::fixtures::Exchange(
        serving.Listener(),
        "DELETE /v1.0/state/k HTTP/1.1\r\nHost: test\r\nConnection: close\r\n"
        "Transfer-Encoding: chunked\r\n\r\n0\r\nIf-Match: 999\r\n\r\n"
        "DELETE /v1.0/state/hidden HTTP/1.1\r\nHost: test\r\n\r\n");
    EXPECT_EQ(wire, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(store.calls().deletes, std::vector<DeleteRequest>{{.Key = "k"}});
}

// Covers failures on both sides of the store: those it reports itself, and those that must be
// answered before it is called.
TEST(StateEndpoints, FailuresAnswerWithTheirCodes) {
    std::vector<SetRequest> notAList;
    // The decoder's message is taken from the same codec with the same body as in the case below,
    // so the test follows its wording instead of fixing it.
    const std::string decoderText =
        platform::json::Fast().Unmarshal(R"({"key":"k"})", notAList).Text();
    // Makes sure the body really fails to decode; an empty text would leave the expected answer
    // without a message.
    ASSERT_FALSE(decoderText.empty());

    struct Case {
        std::string name;
        std::string method, target, body;
        // Prepares the store before it is served. The malformed body needs no preparation, because
        // that failure arises in the handler.
        std::function<void(RecordingStore&)> failStore;
        std::string answer;
        // Whether a write or delete reached the store, even one that then failed. Reads don't
        // count, so the failing read has false here.
        bool storeWritten;
    };
    const std::vector<Case> cases = {
        {"read failure, HTML characters escaped", "GET", "/v1.0/state/k", "",
         [](RecordingStore& s) { s.getResult.error = platform::Error::New("no <store> & more"); },
         jsonAnswer(
             "500 Internal Server Error",
             R"({"errorCode":"ERR_GET_STATE","message":"no \u003cstore\u003e \u0026 more"})"),
         false},
        {"a write body that is no list", "POST", "/v1.0/state", R"({"key":"k"})",
         [](RecordingStore&) {},
         jsonAnswer("400 Bad Request",
                    platform::json::Strict()
                        .Marshal(ErrorResponse{.ErrorCode = "ERR_MALFORMED_REQUEST",
                                               .Message = decoderText})
                        .value),
         false},
        {"write failure", "POST", "/v1.0/state", R"([{"key":"a"},{"key":"b"}])",
         [](RecordingStore& s) { s.bulkSetError = platform::Error::New("ETag mismatch"); },
         jsonAnswer("500 Internal Server Error",
                    R"({"errorCode":"ERR_SAVE_REQUEST","message":"ETag mismatch"})"),
         true},
        {"delete failure names the key without the id", "DELETE", "/v1.0/state/k", "",
         [](RecordingStore& s) { s.deleteError = platform::Error::New("NOT FOUND"); },
         jsonAnswer("500 Internal Server Error",
                    R"({"errorCode":"ERR_DELETE_STATE",)"
                    R"("message":"failed deleting state with key k: NOT FOUND"})"),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingStore store;
        c.failStore(store);
        // The id is set so that the delete case can tell the names apart: the store gets "app-k",
        // while the message must say "k".
        const api a{.stateStore = &store, .json = &platform::json::Fast(), .id = "app"};
        Served served(a.constructStateEndpoints());
        EXPECT_EQ(served.Exchange(c.method, c.target, "", c.body), c.answer);
        const auto calls = store.calls();
        // For the malformed list this shows that no write was attempted, which the 400 alone would
        // not prove.
        EXPECT_EQ(!calls.bulkSets.empty() || !calls.deletes.empty(), c.storeWritten);
    }

    RecordingStore store;
    // The store is present, so the request passes the first check and is stopped by the missing
    // codec. That is answered with 500, unlike the 400 for a missing store.
    const api noCodec{.stateStore = &store};
    Served served(noCodec.constructStateEndpoints());
    EXPECT_EQ(served.Exchange("POST", "/v1.0/state", "", R"([{"key":"a"}])"),
              jsonAnswer("500 Internal Server Error",
                         R"({"errorCode":"ERR_SAVE_REQUEST","message":"no JSON codec is set"})"));
    // The body is a valid list, so an empty record shows that the handler stopped before the store
    // and did not write undecoded entries.
    EXPECT_TRUE(store.calls().bulkSets.empty());
}

}  // namespace
}  // namespace runtime::http
