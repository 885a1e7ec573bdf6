// The output-binding route: the data handed to the binding and the failures,
// through the router over an in-memory listener.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/http/api.h"
#include "pkg/http/route_test_support.h"
#include "platform/json/json.h"

namespace runtime::http {
namespace {

using routetest::emptyAnswer;
using routetest::errorAnswer;
using routetest::Served;
using runtime::bindings::WriteRequest;

// Takes every write and records it, or fails each with `failure` when set.
class RecordingBinding {
  public:
    struct Write {
        std::string name;
        WriteRequest request;
        bool operator==(const Write&) const = default;
    };

    explicit RecordingBinding(std::optional<std::string> failure = std::nullopt)
        : failure_(std::move(failure)) {}

    OutputBindingFn fn() {
        return [this](const std::string& name, const WriteRequest& req) {
            std::lock_guard lock(mutex_);
            writes_.push_back({name, req});
            return failure_ ? platform::Error::New(*failure_) : platform::Error();
        };
    }

    std::vector<Write> writes() const {
        std::lock_guard lock(mutex_);
        return writes_;
    }

  private:
    const std::optional<std::string> failure_;
    mutable std::mutex mutex_;
    std::vector<Write> writes_;
};

TEST(OutputBindingEndpoint, RouteRecord) {
    const api a;
    const std::vector<Endpoint> bindings = a.constructBindingsEndpoints();
    ASSERT_EQ(bindings.size(), 1u);
    EXPECT_EQ(bindings[0].Methods, (std::vector<std::string>{"POST", "PUT"}));
    EXPECT_EQ(bindings[0].Route, "bindings/<name>");
    EXPECT_EQ(bindings[0].Version, "v1.0");
}

TEST(OutputBindingEndpoint, HandsTheReencodedDataToTheBinding) {
    struct Case {
        std::string name;
        std::string binding;
        std::string body;
        WriteRequest write;
    };
    const std::vector<Case> cases = {
        {"a text keeps its quotes, null metadata is none",
         "testbinding",
         R"({"metadata":null,"data":"fake output"})",
         {.Data = R"("fake output")"}},
        {"metadata without data gives null",
         "b",
         R"({"metadata":{"k":"v","n":""}})",
         {.Data = "null", .Metadata = {{"k", "v"}, {"n", ""}}}},
        {"data is written compactly in member order",
         "b",
         "{ \"data\" : { \"z\" : 1 ,\n \"a\" : [ 1 , 2.5 , true , null ] } }",
         {.Data = R"({"z":1,"a":[1,2.5,true,null]})"}},
        {"floats with at most six decimals", "b", R"({"data":0.12345678})", {.Data = "0.123457"}},
        {"unknown members are ignored", "b", R"({"data":7,"operation":"create"})", {.Data = "7"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingBinding binding;
        const api a{.json = &platform::json::Fast(), .sendToOutputBindingFn = binding.fn()};
        Served served(a.constructBindingsEndpoints());
        for (const std::string method : {"POST", "PUT"}) {
            SCOPED_TRACE(method);
            EXPECT_EQ(served.Exchange(method, "/v1.0/bindings/" + c.binding, "", c.body),
                      emptyAnswer("200 OK"));
        }
        const RecordingBinding::Write expected{c.binding, c.write};
        EXPECT_EQ(binding.writes(), (std::vector<RecordingBinding::Write>{expected, expected}));
    }
}

TEST(OutputBindingEndpoint, FailuresAnswer500) {
    auto decoderText = [](std::string_view body) {
        OutputBindingRequest req;
        return platform::json::Fast().Unmarshal(body, req).Text();
    };
    struct Case {
        std::string name;
        std::optional<std::string> failure;
        std::string body;
        std::string message;
        std::size_t writes;
    };
    const std::vector<Case> cases = {
        {"the binding fails", "missing binding name", R"({"metadata":null,"data":"fake output"})",
         "error invoking output binding notfound: missing binding name", 1},
        {"a body that is no JSON", std::nullopt,
         "{\"data\":", "can't deserialize request: " + decoderText("{\"data\":"), 0},
        {"metadata holding a number", std::nullopt, R"({"metadata":{"k":1},"data":1})",
         "can't deserialize request: " + decoderText(R"({"metadata":{"k":1},"data":1})"), 0},
        {"a body that is no object", std::nullopt, "[1]",
         "can't deserialize request: " + decoderText("[1]"), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.message.ends_with(": ")) << "the decoder gave no text";
        RecordingBinding binding(c.failure);
        const api a{.json = &platform::json::Fast(), .sendToOutputBindingFn = binding.fn()};
        Served served(a.constructBindingsEndpoints());
        for (const std::string method : {"POST", "PUT"}) {
            SCOPED_TRACE(method);
            EXPECT_EQ(
                served.Exchange(method, "/v1.0/bindings/notfound", "", c.body),
                errorAnswer("500 Internal Server Error", "ERR_INVOKE_OUTPUT_BINDING", c.message));
        }
        EXPECT_EQ(binding.writes().size(), 2 * c.writes);
    }

    RecordingBinding untouched;
    const api noCodec{.sendToOutputBindingFn = untouched.fn()};
    Served withoutCodec(noCodec.constructBindingsEndpoints());
    EXPECT_EQ(withoutCodec.Exchange("POST", "/v1.0/bindings/b", "", R"({"data":1})"),
              errorAnswer("500 Internal Server Error", "ERR_INVOKE_OUTPUT_BINDING",
                          "no JSON codec is set"));
    EXPECT_TRUE(untouched.writes().empty());

    const api noBinding{.json = &platform::json::Fast()};
    Served served(noBinding.constructBindingsEndpoints());
    EXPECT_EQ(served.Exchange("POST", "/v1.0/bindings/b", "", R"({"data":1})"),
              errorAnswer("500 Internal Server Error", "ERR_INVOKE_OUTPUT_BINDING",
                          "error invoking output binding b: no output binding function is set"));
}

}  // namespace
}  // namespace runtime::http
