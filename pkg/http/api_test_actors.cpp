// TestV1ActorEndpoints and TestV1ActorEndpointsWithTracer: the actor routes
// served over the in-memory harness, first without an actor runtime, then
// with a new actor runtime mock per sub-test; state is saved, read, deleted
// and changed in a transaction through real HTTP requests, and every call
// that reaches the mock is matched against the record the route must build.
// The traced test serves the same routes behind the tracing middleware and
// also checks the status code that each request's span ended with.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "components/exporters/exporters.h"
#include "pkg/actors/actors.h"
#include "pkg/config/configuration.h"
#include "pkg/http/api.h"
#include "pkg/http/api_test.h"
#include "pkg/http/api_test_harness.h"
#include "pkg/testing/actors_mock.h"
#include "platform/json/json.h"
#include "platform/testing/table_test.h"

namespace runtime::http {

namespace {

using runtime::actors::ActorHostedRequest;
using runtime::actors::DeleteStateRequest;
using runtime::actors::GetStateRequest;
using runtime::actors::SaveStateRequest;
using runtime::actors::StateResponse;
using runtime::actors::TransactionalOperation;
using runtime::actors::TransactionalRequest;
using runtime::mocks::MockActors;
using ::testing::Mock;
using ::testing::Return;
using ::testing::StrictMock;

constexpr std::string_view kKeyPath = "v1.0/actors/fakeActorType/fakeActorID/state/key1";
constexpr std::string_view kByteArrayPath = "v1.0/actors/fakeActorType/fakeActorID/state/bytearray";
constexpr std::string_view kTransactionPath = "v1.0/actors/fakeActorType/fakeActorID/state";

const ActorHostedRequest kHostedCheck{.ActorID = "fakeActorID", .ActorType = "fakeActorType"};

// The bytes 0x01 0x02 0x03 0x06 0x10.
const std::string kFakeBodyArray{'\x01', '\x02', '\x03', '\x06', '\x10'};

// Standard base64 with padding, written out here so that the strict encoder's
// own base64 is checked against something other than itself.
std::string standardBase64(std::string_view bytes) {
    constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t group = 0;
        for (std::size_t j = 0; j < 3; ++j) {
            group <<= 8;
            if (j < n) group |= static_cast<unsigned char>(bytes[i + j]);
        }
        for (std::size_t j = 0; j < 4; ++j) {
            out.push_back(j <= n ? kAlphabet[(group >> (18 - 6 * j)) & 0x3f] : '=');
        }
    }
    return out;
}

// An object body with a byte-array member, as the strict encoder writes it.
struct byteArrayMemberBody {
    std::string data{};
    std::string data2{};
};
constexpr auto jsonShape(platform::json::Of<byteArrayMemberBody>) {
    using namespace platform::json;
    return fields(field("data", &byteArrayMemberBody::data),
                  field("data2", &byteArrayMemberBody::data2, kAsBytes));
}

// What the sub-tests share: one API object whose actor runtime each sub-test
// replaces, and the server. The mock and the API object are declared before
// the harness, so serving has ended before they go.
struct actorEndpointsTest {
    api testAPI{.json = &platform::json::Fast()};
    std::unique_ptr<StrictMock<MockActors>> mockActors{};
    std::unique_ptr<fakeHTTPServer> fakeServer = newFakeHTTPServer();
    const boost::json::value fakeBodyObject = boost::json::object{{"data", "fakeData"}};
    // Encoding a one-member object does not fail.
    const std::string fakeData = platform::json::Strict().Marshal(fakeBodyObject).value;
    // Traced test only: the status code of the latest ended span, in decimal.
    std::shared_ptr<runtime::exporters::TraceStatusBuffer> buffer{};

    actorEndpointsTest() = default;
    actorEndpointsTest(const actorEndpointsTest&) = delete;
    actorEndpointsTest& operator=(const actorEndpointsTest&) = delete;
    ~actorEndpointsTest() { fakeServer->Shutdown(); }

    // A new mock in place of the last one; no request is under way, so the
    // handlers see either the old runtime or the new one, never a gone one.
    MockActors& installNewMock() {
        auto next = std::make_unique<StrictMock<MockActors>>();
        testAPI.actor = next.get();
        mockActors = std::move(next);
        return *mockActors;
    }

    // The trace checks do nothing in the plain test.
    void emptyBuffer() {
        if (buffer) buffer->Clear();
    }
    void expectBuffer(std::string_view want, std::string_view message) {
        if (buffer) {
            EXPECT_EQ(want, buffer->Read()) << message;
        }
    }

    // Any number of hosted checks for the test's actor answer true.
    void expectHostedCheck() {
        EXPECT_CALL(*mockActors, IsActorHosted(kHostedCheck)).WillRepeatedly(Return(true));
    }

    // Checks that the calls registered for the last request were made as
    // often as registered, then forgets them.
    void verifyCalls() { Mock::VerifyAndClearExpectations(mockActors.get()); }

    fakeHTTPResponse request(std::string_view method, std::string_view path,
                             std::string_view body) {
        return fakeServer->DoRequest(method, path, body);
    }

    // Saves with POST and then PUT, each expected to reach SaveState once as `want`.
    void saveEachMethod(std::string_view path, std::string_view body,
                        const SaveStateRequest& want) {
        for (std::string_view method : {"POST", "PUT"}) {
            emptyBuffer();
            EXPECT_CALL(*mockActors, SaveState(want)).Times(1).WillOnce(Return(platform::Error{}));
            expectHostedCheck();
            auto resp = request(method, path, body);
            EXPECT_EQ(201, resp.StatusCode) << "failed to save state key with " << method;
            expectBuffer("0", "failed to generate proper traces with " + std::string(method));
            verifyCalls();
        }
    }
};

void actorRuntimeIsNotInitialized(actorEndpointsTest& t) {
    t.testAPI.actor = nullptr;
    for (std::string_view method : {"POST", "PUT", "GET", "DELETE"}) {
        t.emptyBuffer();
        auto resp = t.request(method, kKeyPath, t.fakeData);
        EXPECT_EQ(400, resp.StatusCode);
        EXPECT_EQ("ERR_ACTOR_RUNTIME_NOT_FOUND", errorCode(resp));
        t.expectBuffer("3", "failed to generate proper traces with " + std::string(method));
    }
}

void saveActorState(actorEndpointsTest& t) {
    t.installNewMock();
    t.saveEachMethod(kKeyPath, t.fakeData,
                     {.ActorID = "fakeActorID",
                      .ActorType = "fakeActorType",
                      .Key = "key1",
                      .Value = t.fakeBodyObject});
}

void saveByteArrayStateValue(actorEndpointsTest& t) {
    const std::string base64Encoded = standardBase64(kFakeBodyArray);
    const std::string serializedByteArray =
        platform::json::Strict().Marshal(platform::json::Bytes{kFakeBodyArray}).value;
    EXPECT_EQ(base64Encoded, serializedByteArray.size() < 2
                                 ? serializedByteArray
                                 : serializedByteArray.substr(1, serializedByteArray.size() - 2))
        << "serialized byte array must be base64-encoded data";

    t.installNewMock();
    // A JSON string reaches the runtime as the text, not as the bytes it encodes.
    t.saveEachMethod(kByteArrayPath, serializedByteArray,
                     {.ActorID = "fakeActorID",
                      .ActorType = "fakeActorType",
                      .Key = "bytearray",
                      .Value = boost::json::string(base64Encoded)});
}

void saveObjectWithByteArrayMember(actorEndpointsTest& t) {
    const std::string base64Encoded = standardBase64(kFakeBodyArray);
    const std::string serializedByteArray =
        platform::json::Strict()
            .Marshal(byteArrayMemberBody{.data = "fakeData", .data2 = kFakeBodyArray})
            .value;
    const boost::json::value expectedObj =
        boost::json::object{{"data", "fakeData"}, {"data2", base64Encoded}};

    t.installNewMock();
    t.saveEachMethod(kByteArrayPath, serializedByteArray,
                     {.ActorID = "fakeActorID",
                      .ActorType = "fakeActorType",
                      .Key = "bytearray",
                      .Value = expectedObj});
}

void saveActorStateDeserializationError(actorEndpointsTest& t) {
    // Emptied once: each of the two answers must leave exactly one status behind.
    t.emptyBuffer();
    const std::string nonJSONFakeData = R"({"key":})";
    const SaveStateRequest notExpected{.ActorID = "fakeActorID",
                                       .ActorType = "fakeActorType",
                                       .Key = "key1",
                                       .Value = boost::json::string(nonJSONFakeData)};

    t.installNewMock();
    for (std::string_view method : {"POST", "PUT"}) {
        EXPECT_CALL(*t.mockActors, SaveState(notExpected)).Times(0);
        t.expectHostedCheck();
        auto resp = t.request(method, kKeyPath, nonJSONFakeData);
        EXPECT_EQ(400, resp.StatusCode);
        t.expectBuffer("3", "failed to generate proper traces for saving actor state");
        t.verifyCalls();
    }
}

void getActorState(actorEndpointsTest& t) {
    t.emptyBuffer();
    MockActors& mock = t.installNewMock();
    // No hosted check is registered: a read must not ask for one.
    EXPECT_CALL(mock, GetState(GetStateRequest{
                          .ActorID = "fakeActorID", .ActorType = "fakeActorType", .Key = "key1"}))
        .Times(1)
        .WillOnce(Return(MockActors::GetStateResult{StateResponse{.Data = t.fakeData}, {}}));

    auto resp = t.request("GET", kKeyPath, "");
    EXPECT_EQ(200, resp.StatusCode);
    t.expectBuffer("0", "failed to generate proper traces for getting actor state");
    EXPECT_EQ(t.fakeData, resp.RawBody);
    t.verifyCalls();
}

void deleteActorState(actorEndpointsTest& t) {
    t.emptyBuffer();
    MockActors& mock = t.installNewMock();
    EXPECT_CALL(mock, DeleteState(DeleteStateRequest{
                          .ActorID = "fakeActorID", .ActorType = "fakeActorType", .Key = "key1"}))
        .Times(1)
        .WillOnce(Return(platform::Error{}));
    t.expectHostedCheck();

    auto resp = t.request("DELETE", kKeyPath, "");
    EXPECT_EQ(200, resp.StatusCode);
    t.expectBuffer("0", "failed to generate proper traces for deleting actor state");
    t.verifyCalls();
}

void transaction(actorEndpointsTest& t) {
    t.emptyBuffer();
    const std::vector<TransactionalOperation> testTransactionalOperations = {
        {.Operation = "upsert",
         .Request = boost::json::object{{"key", "fakeKey1"}, {"value", t.fakeBodyObject}}},
        {.Operation = "delete", .Request = boost::json::object{{"key", "fakeKey1"}}},
    };

    MockActors& mock = t.installNewMock();
    auto inputBodyBytes = platform::json::Strict().Marshal(testTransactionalOperations);
    EXPECT_FALSE(inputBodyBytes.error);

    EXPECT_CALL(mock, TransactionalStateOperation(
                          TransactionalRequest{.Operations = testTransactionalOperations,
                                               .ActorType = "fakeActorType",
                                               .ActorID = "fakeActorID"}))
        .Times(1)
        .WillOnce(Return(platform::Error{}));
    t.expectHostedCheck();

    auto resp = t.request("POST", kTransactionPath, inputBodyBytes.value);
    EXPECT_EQ(201, resp.StatusCode);
    t.expectBuffer("0", "failed to generate proper traces for transaction");
    t.verifyCalls();
}

// The eight sub-tests under their literal names, in order, for either test.
template <class T>
std::vector<platform::tabletest::SubTest<T>> actorSubTests() {
    return {
        {"Actor runtime is not initialized", [](T& t) { actorRuntimeIsNotInitialized(t); }},
        {"Save actor state - 200 OK", [](T& t) { saveActorState(t); }},
        {"Save byte array state value - 200 OK", [](T& t) { saveByteArrayStateValue(t); }},
        {"Save object which has byte-array member - 200 OK",
         [](T& t) { saveObjectWithByteArrayMember(t); }},
        {"Save actor state - 400 deserialization error",
         [](T& t) { saveActorStateDeserializationError(t); }},
        {"Get actor state - 200 OK", [](T& t) { getActorState(t); }},
        {"Delete actor state - 200 OK", [](T& t) { deleteActorState(t); }},
        {"Transaction - 201 Accepted", [](T& t) { transaction(t); }},
    };
}

struct TestV1ActorEndpoints : actorEndpointsTest {
    TestV1ActorEndpoints() { fakeServer->StartServer(testAPI.constructActorEndpoints()); }
};

// Every span is sampled and its status written into `buffer`. The
// middleware traces every request, whatever `Enabled` holds.
struct TestV1ActorEndpointsWithTracer : actorEndpointsTest {
    TestV1ActorEndpointsWithTracer() {
        buffer = std::make_shared<runtime::exporters::TraceStatusBuffer>();
        createExporters({.Properties = {{"Enabled", "true"}}, .Buffer = buffer});
        fakeServer->StartServerWithTracing({.Enabled = false,
                                            .ExporterType = "string",
                                            .ExporterAddress = "",
                                            .ExpandParams = false,
                                            .IncludeBody = false},
                                           testAPI.constructActorEndpoints());
    }
};

}  // namespace

void registerTestV1ActorEndpoints() {
    platform::tabletest::RegisterTableTest<TestV1ActorEndpoints>(
        "TestV1ActorEndpoints", actorSubTests<TestV1ActorEndpoints>());
}

void registerTestV1ActorEndpointsWithTracer() {
    platform::tabletest::RegisterTableTest<TestV1ActorEndpointsWithTracer>(
        "TestV1ActorEndpointsWithTracer", actorSubTests<TestV1ActorEndpointsWithTracer>());
}

}  // namespace runtime::http
