#include "platform/json/json.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <latch>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace pj = platform::json;
using namespace std::chrono_literals;

// Records shaped like the ones the system declares, local to these tests.
namespace fixture {

struct RetryPolicy {
    std::chrono::nanoseconds Interval{};
    std::int64_t Threshold = 0;
    std::string Pattern{};
    bool operator==(const RetryPolicy&) const = default;
};
constexpr auto jsonShape(pj::Of<RetryPolicy>) {
    using namespace pj;
    return fields(field("interval", &RetryPolicy::Interval),
                  field("threshold", &RetryPolicy::Threshold),
                  field("pattern", &RetryPolicy::Pattern, omitEmpty));
}

struct SetStateOption {
    std::string Concurrency{};
    std::string Consistency{};
    fixture::RetryPolicy RetryPolicy{};
    bool operator==(const SetStateOption&) const = default;
};
constexpr auto jsonShape(pj::Of<SetStateOption>) {
    using namespace pj;
    return fields(field("concurrency", &SetStateOption::Concurrency, omitEmpty),
                  field("consistency", &SetStateOption::Consistency),
                  field("retryPolicy", &SetStateOption::RetryPolicy, omitEmpty));
}

struct SetRequest {
    std::string Key{};
    boost::json::value Value{};
    std::string ETag{};
    std::map<std::string, std::string> Metadata{};
    SetStateOption Options{};
    bool operator==(const SetRequest&) const = default;
};
constexpr auto jsonShape(pj::Of<SetRequest>) {
    using namespace pj;
    return fields(field("key", &SetRequest::Key), field("value", &SetRequest::Value),
                  field("etag", &SetRequest::ETag, omitEmpty),
                  field("metadata", &SetRequest::Metadata),
                  field("options", &SetRequest::Options, omitEmpty));
}

struct ErrorResponse {
    std::string ErrorCode{};
    std::string Message{};
    bool operator==(const ErrorResponse&) const = default;
};
constexpr auto jsonShape(pj::Of<ErrorResponse>) {
    using namespace pj;
    return fields(field("errorCode", &ErrorResponse::ErrorCode),
                  field("message", &ErrorResponse::Message));
}

struct Reminder {
    std::string ActorID{};
    std::string ActorType{};
    std::string Name{};
    boost::json::value Data{};
    std::string Period{};
    std::string DueTime{};
    std::string RegisteredTime{};
    bool operator==(const Reminder&) const = default;
};
constexpr auto jsonShape(pj::Of<Reminder>) {
    using namespace pj;
    return fields(field("actorID", &Reminder::ActorID, omitEmpty),
                  field("actorType", &Reminder::ActorType, omitEmpty),
                  field("name", &Reminder::Name, omitEmpty), field("data", &Reminder::Data),
                  field("period", &Reminder::Period), field("dueTime", &Reminder::DueTime),
                  field("registeredTime", &Reminder::RegisteredTime, omitEmpty));
}

struct TransactionalOperation {
    std::string Operation{};
    boost::json::value Request{};
    bool operator==(const TransactionalOperation&) const = default;
};
constexpr auto jsonShape(pj::Of<TransactionalOperation>) {
    using namespace pj;
    return fields(field("operation", &TransactionalOperation::Operation),
                  field("request", &TransactionalOperation::Request));
}

struct OutputBindingRequest {
    std::map<std::string, std::string> Metadata{};
    boost::json::value Data{};
    bool operator==(const OutputBindingRequest&) const = default;
};
constexpr auto jsonShape(pj::Of<OutputBindingRequest>) {
    using namespace pj;
    return fields(field("metadata", &OutputBindingRequest::Metadata),
                  field("data", &OutputBindingRequest::Data));
}

struct NativeExporterMetadata {
    std::string AgentEndpoint{};
    std::string Enabled{};
    bool operator==(const NativeExporterMetadata&) const = default;
};
constexpr auto jsonShape(pj::Of<NativeExporterMetadata>) {
    using namespace pj;
    return fields(field("agentEndpoint", &NativeExporterMetadata::AgentEndpoint),
                  field("enabled", &NativeExporterMetadata::Enabled));
}

// Two keys that differ only in case: the exact one must win.
struct TwoCases {
    std::string Upper{};
    std::string Lower{};
    bool operator==(const TwoCases&) const = default;
};
constexpr auto jsonShape(pj::Of<TwoCases>) {
    using namespace pj;
    return fields(field("Name", &TwoCases::Upper), field("name", &TwoCases::Lower));
}

// A text beside raw bytes.
struct ByteMember {
    std::string Data{};
    std::string Data2{};
    bool operator==(const ByteMember&) const = default;
};
constexpr auto jsonShape(pj::Of<ByteMember>) {
    using namespace pj;
    return fields(field("data", &ByteMember::Data), field("data2", &ByteMember::Data2, asBytes));
}

// Every member type a record may hold.
struct Everything {
    std::string Text{};
    std::string Data{};
    std::int64_t Count = 0;
    std::int32_t Small = 0;
    bool Flag = false;
    std::chrono::nanoseconds Wait{};
    std::map<std::string, std::string> Labels{};
    std::vector<ErrorResponse> Errors{};
    RetryPolicy Policy{};
    boost::json::value Any{};
    bool operator==(const Everything&) const = default;
};
constexpr auto jsonShape(pj::Of<Everything>) {
    using namespace pj;
    return fields(field("text", &Everything::Text), field("data", &Everything::Data, asBytes),
                  field("count", &Everything::Count), field("small", &Everything::Small),
                  field("flag", &Everything::Flag), field("wait", &Everything::Wait),
                  field("labels", &Everything::Labels), field("errors", &Everything::Errors),
                  field("policy", &Everything::Policy), field("any", &Everything::Any));
}

// The same members, all left out when empty.
struct Sparse {
    std::string Text{};
    std::string Data{};
    std::int64_t Count = 0;
    bool Flag = false;
    std::chrono::nanoseconds Wait{};
    std::map<std::string, std::string> Labels{};
    std::vector<ErrorResponse> Errors{};
    RetryPolicy Policy{};
    boost::json::value Any{};
    bool operator==(const Sparse&) const = default;
};
constexpr auto jsonShape(pj::Of<Sparse>) {
    using namespace pj;
    return fields(
        field("text", &Sparse::Text, omitEmpty), field("data", &Sparse::Data, asBytes, omitEmpty),
        field("count", &Sparse::Count, omitEmpty), field("flag", &Sparse::Flag, omitEmpty),
        field("wait", &Sparse::Wait, omitEmpty), field("labels", &Sparse::Labels, omitEmpty),
        field("errors", &Sparse::Errors, omitEmpty), field("policy", &Sparse::Policy, omitEmpty),
        field("any", &Sparse::Any, omitEmpty));
}

}  // namespace fixture

using fixture::SetRequest;

// The 33-byte ETag of the state tests: every awkward punctuation byte, the
// apostrophe twice.
const std::string kETag = "`~!@#$%^&*()_+-={}[]|\\:\";'<>?,./'";

std::string marshal(const pj::Codec& codec, const auto& value) {
    auto result = codec.Marshal(value);
    EXPECT_FALSE(result.error) << result.error.text();
    return result.value;
}

TEST(Codec, IsSafeToShareBetweenThreads) {
    constexpr int kThreads = 8;
    std::latch start(kThreads);
    std::vector<std::string> encoded(kThreads);
    std::vector<SetRequest> decoded(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            const pj::Codec& codec = i % 2 == 0 ? pj::Strict() : pj::Fast();
            encoded[i] = codec.Marshal(fixture::ErrorResponse{"ERR_X", "a<b"}).value;
            std::vector<SetRequest> list;
            EXPECT_FALSE(codec.Unmarshal(R"([{"key":"k","value":{"n":1.5}}])", list));
            if (list.size() == 1) decoded[i] = list[0];
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(encoded[i], i % 2 == 0 ? R"({"errorCode":"ERR_X","message":"a\u003cb"})"
                                         : R"({"errorCode":"ERR_X","message":"a<b"})");
        EXPECT_EQ(decoded[i].Key, "k");
        EXPECT_EQ(decoded[i].Value, boost::json::parse(R"({"n":1.5})"));
    }
}

TEST(Codec, StrictWriteListsMatchTheWireAndReadBack) {
    SetRequest noETag{.Key = "good-key"};
    SetRequest matching = noETag;
    matching.ETag = kETag;
    SetRequest wrong = noETag;
    wrong.ETag = "BAD ETAG";
    SetRequest retries{.Key = "failed-key", .ETag = "BAD ETAG"};
    retries.Options.RetryPolicy = {.Interval = 100ns, .Threshold = 5, .Pattern = "linear"};
    struct Case {
        const char* name;
        SetRequest request;
        std::string wire;
    };
    const Case cases[] = {
        {"no etag", noETag,
         R"([{"key":"good-key","value":null,"metadata":null,"options":{"consistency":"","retryPolicy":{"interval":0,"threshold":0}}}])"},
        {"test etag", matching,
         R"([{"key":"good-key","value":null,"etag":"`~!@#$%^\u0026*()_+-={}[]|\\:\";'\u003c\u003e?,./'","metadata":null,"options":{"consistency":"","retryPolicy":{"interval":0,"threshold":0}}}])"},
        {"bad etag", wrong,
         R"([{"key":"good-key","value":null,"etag":"BAD ETAG","metadata":null,"options":{"consistency":"","retryPolicy":{"interval":0,"threshold":0}}}])"},
        {"retry policy", retries,
         R"([{"key":"failed-key","value":null,"etag":"BAD ETAG","metadata":null,"options":{"consistency":"","retryPolicy":{"interval":100,"threshold":5,"pattern":"linear"}}}])"},
    };
    ASSERT_EQ(kETag.size(), 33u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<SetRequest> list{c.request};
        EXPECT_EQ(marshal(pj::Strict(), list), c.wire);
        for (const pj::Codec* codec : {&pj::Strict(), &pj::Fast()}) {
            std::vector<SetRequest> back;
            ASSERT_FALSE(codec->Unmarshal(c.wire, back));
            EXPECT_EQ(back, list);
        }
    }
}

TEST(Codec, ErrorBodyEscapesHTMLOnlyWhenStrict) {
    struct Case {
        const pj::Codec* codec;
        fixture::ErrorResponse body;
        std::string wire;
    };
    const Case cases[] = {
        {&pj::Strict(),
         {"ERR_STATE_STORE_NOT_FOUND", ""},
         R"({"errorCode":"ERR_STATE_STORE_NOT_FOUND","message":""})"},
        {&pj::Strict(),
         {"ERR_GET_STATE", "a<b>&c"},
         R"({"errorCode":"ERR_GET_STATE","message":"a\u003cb\u003e\u0026c"})"},
        {&pj::Fast(),
         {"ERR_GET_STATE", "a<b>&c"},
         R"({"errorCode":"ERR_GET_STATE","message":"a<b>&c"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(marshal(*c.codec, c.body), c.wire);
        std::map<std::string, std::string> asMap;
        ASSERT_FALSE(pj::Strict().Unmarshal(c.wire, asMap));
        EXPECT_EQ(asMap, (std::map<std::string, std::string>{{"errorCode", c.body.ErrorCode},
                                                             {"message", c.body.Message}}));
    }
}

TEST(Codec, TextEscapes) {
    struct Case {
        const char* name;
        std::string text;
        std::string strict;
        std::string fast;
    };
    const Case cases[] = {
        {"quote and backslash", "a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
        {"control bytes", std::string("\n\r\t\x01\x1f\0", 6), R"("\n\r\t\u0001\u001f\u0000")",
         R"("\n\r\t\u0001\u001f\u0000")"},
        {"html", "<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")",
         R"("<a href='x'>&</a>")"},
        {"multi-byte UTF-8 kept", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
         "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
        {"line and paragraph separators", "\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")",
         "\"\xe2\x80\xa8\xe2\x80\xa9\""},
        {"invalid UTF-8 replaced", "a\xff\xc3(\xed\xa0\x80z",
         R"("a\ufffd\ufffd(\ufffd\ufffd\ufffdz")", R"("a\ufffd\ufffd(\ufffd\ufffd\ufffdz")"},
        {"truncated sequence at the end", "ok\xe2\x82", R"("ok\ufffd\ufffd")",
         R"("ok\ufffd\ufffd")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(marshal(pj::Strict(), c.text), c.strict);
        EXPECT_EQ(marshal(pj::Fast(), c.text), c.fast);
        std::string back;
        ASSERT_FALSE(pj::Strict().Unmarshal(c.strict, back));
        std::string fromFast;
        ASSERT_FALSE(pj::Strict().Unmarshal(c.fast, fromFast));
        EXPECT_EQ(back, fromFast);
    }
}

TEST(Codec, OmitEmptyLeavesOutEmptyMembersButNeverRecords) {
    EXPECT_EQ(marshal(pj::Strict(), fixture::Sparse{}),
              R"({"policy":{"interval":0,"threshold":0}})");
    EXPECT_EQ(marshal(pj::Strict(), fixture::Everything{}),
              R"({"text":"","data":"","count":0,"small":0,"flag":false,"wait":0,"labels":null,)"
              R"("errors":null,"policy":{"interval":0,"threshold":0},"any":null})");
    fixture::Sparse full{.Text = "t",
                         .Data = "\x01",
                         .Count = -1,
                         .Flag = true,
                         .Wait = 5ns,
                         .Labels = {{"k", "v"}},
                         .Errors = {{"E", "m"}},
                         .Any = boost::json::array{}};
    EXPECT_EQ(
        marshal(pj::Strict(), full),
        R"({"text":"t","data":"AQ==","count":-1,"flag":true,"wait":5,"labels":{"k":"v"},)"
        R"("errors":[{"errorCode":"E","message":"m"}],"policy":{"interval":0,"threshold":0},"any":[]})");
}

TEST(Codec, ReminderEncoding) {
    fixture::Reminder named{.ActorID = "id", .ActorType = "type", .Name = "r"};
    EXPECT_EQ(
        marshal(pj::Fast(), named),
        R"({"actorID":"id","actorType":"type","name":"r","data":null,"period":"","dueTime":""})");
    fixture::Reminder full = named;
    full.Data = boost::json::parse(R"({"b":1,"a":2})");
    full.Period = "1s";
    full.DueTime = "2s";
    full.RegisteredTime = "now";
    EXPECT_EQ(marshal(pj::Fast(), full),
              R"({"actorID":"id","actorType":"type","name":"r","data":{"b":1,"a":2},"period":"1s",)"
              R"("dueTime":"2s","registeredTime":"now"})");
    EXPECT_EQ(marshal(pj::Fast(), std::optional<fixture::Reminder>{}), "null");
    std::optional<fixture::Reminder> back;
    ASSERT_FALSE(pj::Fast().Unmarshal(marshal(pj::Fast(), full), back));
    EXPECT_EQ(back, full);
}

TEST(Codec, BytesAreStandardBase64) {
    const std::string fakeBodyArray = "\x01\x02\x03\x06\x10";
    EXPECT_EQ(marshal(pj::Strict(), pj::Bytes{fakeBodyArray}), R"("AQIDBhA=")");

    fixture::ByteMember member{"fakeData", fakeBodyArray};
    EXPECT_EQ(marshal(pj::Strict(), member), R"({"data":"fakeData","data2":"AQIDBhA="})");
    fixture::ByteMember memberBack;
    ASSERT_FALSE(pj::Fast().Unmarshal(R"({"data":"fakeData","data2":"AQIDBhA="})", memberBack));
    EXPECT_EQ(memberBack, member);

    // Every byte value and every length of the last group read back unchanged.
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    for (std::size_t length : {0u, 1u, 2u, 3u, 4u, 5u, 256u}) {
        const pj::Bytes bytes{all.substr(all.size() - length)};
        pj::Bytes back;
        ASSERT_FALSE(pj::Strict().Unmarshal(marshal(pj::Strict(), bytes), back)) << length;
        EXPECT_EQ(back, bytes);
    }

    const std::pair<const char*, const char*> invalid[] = {
        {R"("AQIDBhA")", "length not a multiple of four"},
        {R"("AQID!hA=")", "character outside the alphabet"},
        {R"("AQIDBhB=")", "padding bits not zero"},
        {R"("AQ=DBhA=")", "padding inside"},
        {R"("====")", "padding only"},
        {R"("AQIDBh-_")", "URL alphabet"},
        {R"("AQID BhA=")", "white space"},
    };
    for (const auto& [input, why] : invalid) {
        pj::Bytes back;
        EXPECT_EQ(pj::Strict().Unmarshal(input, back).text(), "invalid base64 text at $") << why;
    }
}

TEST(Codec, ObjectsSortedWhenStrictAndInTheirOwnOrderWhenFast) {
    const auto value = boost::json::parse(
        "{\"\xc3\xa9\":5,\"b\":1,\"a\":{\"d\":[{\"z\":1,\"y\":2}],\"c\":2},\"B\":3,\"aa\":4}");
    EXPECT_EQ(
        marshal(pj::Strict(), value),
        "{\"B\":3,\"a\":{\"c\":2,\"d\":[{\"y\":2,\"z\":1}]},\"aa\":4,\"b\":1,\"\xc3\xa9\":5}");
    EXPECT_EQ(
        marshal(pj::Fast(), value),
        "{\"\xc3\xa9\":5,\"b\":1,\"a\":{\"d\":[{\"z\":1,\"y\":2}],\"c\":2},\"B\":3,\"aa\":4}");
    // Byte order: upper case before lower case, a multi-byte key after every ASCII one.
    const std::map<std::string, std::string> labels{{"\xc3\xa9", "3"}, {"b", "2"}, {"B", "1"}};
    EXPECT_EQ(marshal(pj::Strict(), labels), "{\"B\":\"1\",\"b\":\"2\",\"\xc3\xa9\":\"3\"}");
    EXPECT_EQ(marshal(pj::Fast(), labels), "{\"B\":\"1\",\"b\":\"2\",\"\xc3\xa9\":\"3\"}");
    EXPECT_EQ(marshal(pj::Strict(), std::map<std::string, std::string>{}), "null");
}

TEST(Codec, Numbers) {
    struct Case {
        double value;
        const char* strict;
        const char* fast;
    };
    const Case cases[] = {
        {2.5, "2.5", "2.5"},
        {3.0, "3", "3"},
        {-1.25, "-1.25", "-1.25"},
        {0.1, "0.1", "0.1"},
        {0.1234567, "0.1234567", "0.123457"},
        {1.0 / 3.0, "0.3333333333333333", "0.333333"},
        {123456789.123456789, "123456789.12345679", "123456789.123457"},
        {0.000001, "0.000001", "0.000001"},
        {0.0000001, "1e-7", "0"},
        {-0.0000001, "-1e-7", "0"},
        {1.5e-300, "1.5e-300", "0"},
        {1e20, "100000000000000000000", "100000000000000000000"},
        {1e21, "1e+21", "1e+21"},
        {1.7976931348623157e308, "1.7976931348623157e+308", "1.7976931348623157e+308"},
        {0.0, "0", "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.strict);
        EXPECT_EQ(marshal(pj::Strict(), c.value), c.strict);
        EXPECT_EQ(marshal(pj::Fast(), boost::json::value(c.value)), c.fast);
        // The strict form reads back as the very same double.
        boost::json::value back;
        ASSERT_FALSE(pj::Strict().Unmarshal(c.strict, back));
        EXPECT_EQ(back.to_number<double>(), c.value);
    }
    const boost::json::value integers = {std::numeric_limits<std::int64_t>::min(),
                                         std::numeric_limits<std::int64_t>::max(),
                                         std::numeric_limits<std::uint64_t>::max()};
    const char* exact = "[-9223372036854775808,9223372036854775807,18446744073709551615]";
    EXPECT_EQ(marshal(pj::Strict(), integers), exact);
    EXPECT_EQ(marshal(pj::Fast(), integers), exact);

    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity()}) {
        auto result = pj::Fast().Marshal(boost::json::value{{"n", bad}});
        EXPECT_TRUE(result.error);
        EXPECT_EQ(result.value, "");
    }
    EXPECT_EQ(pj::Strict().Marshal(std::nan("")).error.text(), "cannot encode NaN as JSON");
}

TEST(Codec, KeysMatchExactlyElseWithoutRegardToCaseAndTheLaterOneWins) {
    using Properties = std::map<std::string, std::string>;
    struct Case {
        Properties properties;
        fixture::NativeExporterMetadata expected;
    };
    const Case cases[] = {
        {{}, {}},
        {{{"Enabled", "true"}}, {.Enabled = "true"}},
        {{{"ENABLED", "TRUE"}}, {.Enabled = "TRUE"}},
        {{{"enabled", "1"}, {"other", "x"}}, {.Enabled = "1"}},
        {{{"Enabled", "false"}, {"enabled", "true"}}, {.Enabled = "true"}},
        {{{"AgentEndpoint", "host:1234"}, {"agentendpoint", "other:1"}}, {"other:1", ""}},
    };
    for (const auto& c : cases) {
        auto encoded = pj::Strict().Marshal(c.properties);
        ASSERT_FALSE(encoded.error);
        fixture::NativeExporterMetadata settings{"stale", "stale"};
        ASSERT_FALSE(pj::Strict().Unmarshal(encoded.value, settings)) << encoded.value;
        EXPECT_EQ(settings, c.expected) << encoded.value;
    }

    const std::pair<const char*, fixture::TwoCases> exactFirst[] = {
        {R"({"name":"l","Name":"u"})", {"u", "l"}},
        {R"({"NAME":"x"})", {"x", ""}},
        {R"({"nAmE":"x","name":"y"})", {"x", "y"}},
    };
    for (const auto& [input, expected] : exactFirst) {
        fixture::TwoCases out;
        ASSERT_FALSE(pj::Fast().Unmarshal(input, out));
        EXPECT_EQ(out, expected) << input;
    }
}

TEST(Codec, NullAndUnknownMembers) {
    std::vector<SetRequest> list;
    ASSERT_FALSE(pj::Fast().Unmarshal(
        R"([{"key":null,"value":null,"etag":null,"metadata":null,"options":null},)"
        R"({"unknown":{"deep":[1,{"x":null}]},"key":"k","options":{"retryPolicy":{"pattern":null}}}])",
        list));
    EXPECT_EQ(list, (std::vector<SetRequest>{{}, {.Key = "k"}}));

    // A later null empties a map; entries holding null read as empty texts.
    fixture::OutputBindingRequest binding;
    ASSERT_FALSE(pj::Fast().Unmarshal(R"({"metadata":{"a":"1"},"Metadata":null})", binding));
    EXPECT_TRUE(binding.Metadata.empty());
    ASSERT_FALSE(pj::Fast().Unmarshal(R"({"metadata":{"a":null,"b":"2"}})", binding));
    EXPECT_EQ(binding.Metadata, (std::map<std::string, std::string>{{"a", ""}, {"b", "2"}}));

    std::vector<SetRequest> none{{.Key = "stale"}};
    ASSERT_FALSE(pj::Fast().Unmarshal("null", none));
    EXPECT_TRUE(none.empty());
    ASSERT_FALSE(pj::Fast().Unmarshal(" [ ] ", none));
    EXPECT_TRUE(none.empty());
}

TEST(Codec, DecodeErrorsSayWhatAndWhere) {
    auto into = [](auto target) {
        return [target](std::string_view input) mutable {
            return pj::Fast().Unmarshal(input, target).text();
        };
    };
    auto writeList = into(std::vector<SetRequest>{});
    auto binding = into(fixture::OutputBindingRequest{});
    auto everything = into(fixture::Everything{});
    auto textMap = into(std::map<std::string, std::string>{});
    auto value = into(boost::json::value{});
    struct Case {
        const char* name;
        std::function<std::string(std::string_view)> decode;
        std::string input;
        std::string error;
    };
    const Case cases[] = {
        {"object for a list", writeList, R"({"key":"k"})",
         "wrong JSON value at $: expected an array, found an object"},
        {"number for a text", writeList, R"([{"key":"a"},{"key":5}])",
         "wrong JSON value at $[1].key: expected a string, found the number 5"},
        {"text map holding a number", binding, R"({"metadata":{"a":"1","b c":2.5}})",
         R"(wrong JSON value at $.metadata["b c"]: expected a string, found the number 2.5)"},
        {"error body holding a number", textMap, R"({"errorCode":404})",
         "wrong JSON value at $.errorCode: expected a string, found the number 404"},
        {"fraction for an integer", writeList, R"([{"options":{"retryPolicy":{"threshold":2.5}}}])",
         "wrong JSON value at $[0].options.retryPolicy.threshold: expected a 64-bit integer, found "
         "the number 2.5"},
        {"out of 32 bits", everything, R"({"small":3000000000})",
         "wrong JSON value at $.small: expected a 32-bit integer, found the number 3000000000"},
        {"out of 64 bits", everything, R"({"count":9223372036854775808})",
         "wrong JSON value at $.count: expected a 64-bit integer, found the number "
         "9223372036854775808"},
        {"text for a duration", everything, R"({"wait":"1s"})",
         "wrong JSON value at $.wait: expected a 64-bit integer, found a string"},
        {"text for a boolean", everything, R"({"flag":"true"})",
         "wrong JSON value at $.flag: expected a boolean, found a string"},
        {"array for a record", everything, R"({"policy":[]})",
         "wrong JSON value at $.policy: expected an object, found an array"},
        {"boolean for a list of records", everything, R"({"errors":true})",
         "wrong JSON value at $.errors: expected an array, found true"},
        {"number for bytes", everything, R"({"data":1})",
         "wrong JSON value at $.data: expected base64 text, found the number 1"},
        {"bad base64", everything, R"({"data":"AQI"})", "invalid base64 text at $.data"},
        {"missing value", binding, R"({"key":})",
         "invalid JSON at offset 7: unexpected character '}'"},
        {"trailing bytes", writeList, "[] []",
         "invalid JSON at offset 3: unexpected data after the value"},
        {"invalid JSON reported before a wrong value", writeList, R"([{"key":5}] x)",
         "invalid JSON at offset 12: unexpected data after the value"},
        {"the first wrong value reported", writeList, R"([{"key":{"a":[1]},"etag":7}])",
         "wrong JSON value at $[0].key: expected a string, found an object"},
        {"path names the declared key", writeList, R"([{"KEY":true}])",
         "wrong JSON value at $[0].key: expected a string, found true"},
        {"truncated", writeList, R"([{"key":"a")",
         "invalid JSON at offset 11: unexpected end of input"},
        {"empty input", value, "", "invalid JSON at offset 0: unexpected end of input"},
        {"white space only", value, " \n", "invalid JSON at offset 2: unexpected end of input"},
        {"invalid UTF-8", value, "\"a\xff\"", "invalid JSON at offset 2: unexpected byte 0xff"},
        {"comment", value, "[1 /* no */]", "invalid JSON at offset 3: unexpected character '/'"},
        {"number beyond a double", value, "[1e400]",
         "invalid JSON at offset 6: number out of range"},
        {"nested too deep", value, std::string(513, '[') + std::string(513, ']'),
         "invalid JSON at offset 512: nested deeper than 512 levels"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.decode(c.input), c.error) << c.name;
    }
}

TEST(Codec, AnyValueKeepsOrderAndExactNumbersInEveryConfiguration) {
    const std::string input =
        R"({"z":1,"a":[1.5,-2,18446744073709551615,5.409760742964738e+124,1e-400],"s":"x","n":null})";
    boost::json::value strict;
    boost::json::value fast;
    ASSERT_FALSE(pj::Strict().Unmarshal(input, strict));
    ASSERT_FALSE(pj::Fast().Unmarshal(input, fast));
    EXPECT_EQ(strict, fast);
    const auto& object = strict.as_object();
    std::vector<std::string> keys;
    for (const auto& kv : object) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "s", "n"}));
    EXPECT_TRUE(object.at("z").is_int64());
    const auto& numbers = object.at("a").as_array();
    EXPECT_TRUE(numbers[1].is_int64());
    EXPECT_TRUE(numbers[2].is_uint64());
    EXPECT_EQ(numbers[3].as_double(), 5.409760742964738e+124);
    EXPECT_EQ(numbers[4].as_double(), 0.0);

    pj::NumbersAsDoubles(strict);
    EXPECT_EQ(
        marshal(pj::Strict(), strict),
        R"({"a":[1.5,-2,18446744073709552000,5.409760742964738e+124,0],"n":null,"s":"x","z":1})");
    EXPECT_TRUE(strict.as_object().at("z").is_double());
    EXPECT_TRUE(strict.as_object().at("a").as_array()[1].is_double());

    // The same value inside a record.
    fixture::OutputBindingRequest binding;
    ASSERT_FALSE(pj::Fast().Unmarshal(R"({"data":)" + input + "}", binding));
    EXPECT_EQ(binding.Data, fast);
}

TEST(Codec, OutputBindingDataIsReencodedCompactly) {
    EXPECT_EQ(marshal(pj::Strict(), fixture::OutputBindingRequest{.Data = "fake output"}),
              R"({"metadata":null,"data":"fake output"})");
    struct Case {
        std::string body;
        std::string fast;
        std::string strict;
    };
    const Case cases[] = {
        {R"({"metadata":null,"data":"fake output"})", R"("fake output")", R"("fake output")"},
        {R"({"metadata":{"k":"v"}})", "null", "null"},
        {"{ \"data\" : { \"b\" : 1.50 ,\n \"a\" : [ 1 , 2 , 0.1234567 ] } }",
         R"({"b":1.5,"a":[1,2,0.123457]})", R"({"a":[1,2,0.1234567],"b":1.5})"},
    };
    for (const auto& c : cases) {
        fixture::OutputBindingRequest request;
        ASSERT_FALSE(pj::Fast().Unmarshal(c.body, request)) << c.body;
        EXPECT_EQ(marshal(pj::Fast(), request.Data), c.fast);
        EXPECT_EQ(marshal(pj::Strict(), request.Data), c.strict);
    }
}

TEST(Codec, ActorFixtures) {
    const boost::json::object fakeBodyObject{{"data", "fakeData"}};
    EXPECT_EQ(marshal(pj::Strict(), boost::json::value(fakeBodyObject)), R"({"data":"fakeData"})");

    const std::vector<fixture::TransactionalOperation> operations{
        {"upsert", boost::json::object{{"key", "fakeKey1"}, {"value", fakeBodyObject}}},
        {"delete", boost::json::object{{"key", "fakeKey1"}}},
    };
    const std::string inputBodyBytes =
        R"([{"operation":"upsert","request":{"key":"fakeKey1","value":{"data":"fakeData"}}},)"
        R"({"operation":"delete","request":{"key":"fakeKey1"}}])";
    EXPECT_EQ(marshal(pj::Strict(), operations), inputBodyBytes);
    std::vector<fixture::TransactionalOperation> back;
    ASSERT_FALSE(pj::Fast().Unmarshal(inputBodyBytes, back));
    EXPECT_EQ(back, operations);

    // A JSON text holding base64 decodes as that text, not as the bytes.
    boost::json::value saved;
    ASSERT_FALSE(pj::Fast().Unmarshal(R"({"data":"fakeData","data2":"AQIDBhA="})", saved));
    EXPECT_EQ(saved, (boost::json::object{{"data", "fakeData"}, {"data2", "AQIDBhA="}}));
}

TEST(Codec, EveryMemberTypeRoundTrips) {
    fixture::Everything full{
        .Text = "t<&>\"",
        .Data = std::string("\0\xff\x10", 3),
        .Count = std::numeric_limits<std::int64_t>::min(),
        .Small = std::numeric_limits<std::int32_t>::max(),
        .Flag = true,
        .Wait = 100ms,
        .Labels = {{"a", "1"}, {"b<", "2"}},
        .Errors = {{"E1", "m1"}, {"E2", ""}},
        .Policy = {.Interval = -1ns, .Threshold = 3, .Pattern = "exponential"},
        .Any = boost::json::parse(R"({"x":[true,null,"s",-1,2.25]})"),
    };
    // Long texts with escapes reach the decoder in pieces.
    const std::string longText = std::string(5000, 'a') + "\"\\\n<&>" + std::string(5000, 'b');
    full.Text = longText;
    full.Labels[longText] = longText;
    full.Any.as_object()[longText] = longText;
    for (const pj::Codec* codec : {&pj::Strict(), &pj::Fast()}) {
        const std::string wire = marshal(*codec, full);
        fixture::Everything back;
        ASSERT_FALSE(codec->Unmarshal(wire, back)) << wire;
        EXPECT_EQ(back, full) << wire;
    }
}

TEST(Codec, NoInputCrashesTheDecoder) {
    fixture::Everything full{.Text = "text",
                             .Data = "bytes",
                             .Count = 7,
                             .Labels = {{"k", "v"}},
                             .Errors = {{"E", "m"}},
                             .Any = boost::json::parse(R"([{"a":"\u00e9"}])")};
    const std::string wire = marshal(pj::Strict(), full);
    // Every proper prefix is incomplete or wrong; none may read past its end.
    for (std::size_t n = 0; n < wire.size(); ++n) {
        const std::string prefix = wire.substr(0, n);
        fixture::Everything out;
        EXPECT_TRUE(pj::Fast().Unmarshal(prefix, out)) << prefix;
    }
    // Deep nesting is refused without exhausting the stack, in records and in values.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    boost::json::value value;
    EXPECT_TRUE(pj::Fast().Unmarshal(deep, value));
    fixture::Everything out;
    EXPECT_TRUE(pj::Fast().Unmarshal(R"({"any":)" + deep + "}", out));
    const std::string deepest = std::string(pj::kMaxDepth, '[') + std::string(pj::kMaxDepth, ']');
    ASSERT_FALSE(pj::Fast().Unmarshal(deepest, value));
    EXPECT_EQ(marshal(pj::Strict(), value), deepest);
    boost::json::value tooDeep = boost::json::array{};
    for (std::size_t i = 0; i < pj::kMaxDepth; ++i)
        tooDeep = boost::json::array{std::move(tooDeep)};
    EXPECT_EQ(pj::Strict().Marshal(tooDeep).error.text(),
              "cannot encode JSON nested deeper than 512 levels");
}

}  // namespace
