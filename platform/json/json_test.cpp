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

// Records of these tests' own, each holding the member kinds one feature needs.
namespace fixture {

// A nested record with a kOmitEmpty text.
struct Backoff {
    std::chrono::nanoseconds delay{};
    std::int64_t attempts = 0;
    std::string curve{};
    // The defaulted comparison goes member by member, so one EXPECT_EQ covers the whole record and
    // a member added later is compared without further work.
    bool operator==(const Backoff&) const = default;
};
constexpr auto jsonShape(pj::Of<Backoff>) {
    using namespace pj;
    return fields(field("delay", &Backoff::delay), field("attempts", &Backoff::attempts),
                  field("curve", &Backoff::curve, kOmitEmpty));
}

// A record member marked kOmitEmpty, which is still written.
struct Options {
    std::string mode{};
    std::string level{};
    fixture::Backoff backoff{};
    bool operator==(const Options&) const = default;
};
constexpr auto jsonShape(pj::Of<Options>) {
    using namespace pj;
    return fields(field("mode", &Options::mode, kOmitEmpty), field("level", &Options::level),
                  field("backoff", &Options::backoff, kOmitEmpty));
}

// Any value, a text map and two levels of nesting, as list elements.
struct Item {
    std::string name{};
    boost::json::value value{};
    std::string tag{};
    std::map<std::string, std::string> labels{};
    fixture::Options options{};
    bool operator==(const Item&) const = default;
};
constexpr auto jsonShape(pj::Of<Item>) {
    using namespace pj;
    return fields(field("name", &Item::name), field("value", &Item::value),
                  field("tag", &Item::tag, kOmitEmpty), field("labels", &Item::labels),
                  field("options", &Item::options, kOmitEmpty));
}

// Two texts.
struct Note {
    std::string code{};
    std::string text{};
    bool operator==(const Note&) const = default;
};
constexpr auto jsonShape(pj::Of<Note>) {
    using namespace pj;
    return fields(field("code", &Note::code), field("text", &Note::text));
}

// Texts that are left out when empty beside ones that are not, and any value.
struct Schedule {
    std::string owner{};
    std::string kind{};
    std::string name{};
    boost::json::value data{};
    std::string every{};
    std::string start{};
    std::string created{};
    bool operator==(const Schedule&) const = default;
};
constexpr auto jsonShape(pj::Of<Schedule>) {
    using namespace pj;
    return fields(field("owner", &Schedule::owner, kOmitEmpty),
                  field("kind", &Schedule::kind, kOmitEmpty),
                  field("name", &Schedule::name, kOmitEmpty), field("data", &Schedule::data),
                  field("every", &Schedule::every), field("start", &Schedule::start),
                  field("created", &Schedule::created, kOmitEmpty));
}

// A text and any value, as list elements.
struct Step {
    std::string action{};
    boost::json::value payload{};
    bool operator==(const Step&) const = default;
};
constexpr auto jsonShape(pj::Of<Step>) {
    using namespace pj;
    return fields(field("action", &Step::action), field("payload", &Step::payload));
}

// A text map and any value.
struct Envelope {
    std::map<std::string, std::string> labels{};
    boost::json::value data{};
    bool operator==(const Envelope&) const = default;
};
constexpr auto jsonShape(pj::Of<Envelope>) {
    using namespace pj;
    return fields(field("labels", &Envelope::labels), field("data", &Envelope::data));
}

// Two texts read from a text map whose keys may differ in case.
struct Switch {
    std::string address{};
    std::string enabled{};
    bool operator==(const Switch&) const = default;
};
constexpr auto jsonShape(pj::Of<Switch>) {
    using namespace pj;
    return fields(field("address", &Switch::address), field("enabled", &Switch::enabled));
}

// Two keys that differ only in case: the exact one must win.
struct TwoCases {
    std::string upper{};
    std::string lower{};
    bool operator==(const TwoCases&) const = default;
};
constexpr auto jsonShape(pj::Of<TwoCases>) {
    using namespace pj;
    return fields(field("Name", &TwoCases::upper), field("name", &TwoCases::lower));
}

// A text beside raw bytes.
struct ByteMember {
    std::string data{};
    std::string data2{};
    bool operator==(const ByteMember&) const = default;
};
constexpr auto jsonShape(pj::Of<ByteMember>) {
    using namespace pj;
    return fields(field("data", &ByteMember::data), field("data2", &ByteMember::data2, kAsBytes));
}

// Every member type a record may hold.
struct Everything {
    std::string text{};
    std::string data{};
    std::int64_t count = 0;
    std::int32_t small = 0;
    bool flag = false;
    std::chrono::nanoseconds wait{};
    std::map<std::string, std::string> labels{};
    std::vector<Note> notes{};
    fixture::Backoff backoff{};
    boost::json::value any{};
    bool operator==(const Everything&) const = default;
};
constexpr auto jsonShape(pj::Of<Everything>) {
    using namespace pj;
    return fields(field("text", &Everything::text), field("data", &Everything::data, kAsBytes),
                  field("count", &Everything::count), field("small", &Everything::small),
                  field("flag", &Everything::flag), field("wait", &Everything::wait),
                  field("labels", &Everything::labels), field("notes", &Everything::notes),
                  field("backoff", &Everything::backoff), field("any", &Everything::any));
}

// The same members, all left out when empty.
struct Sparse {
    std::string text{};
    std::string data{};
    std::int64_t count = 0;
    bool flag = false;
    std::chrono::nanoseconds wait{};
    std::map<std::string, std::string> labels{};
    std::vector<Note> notes{};
    fixture::Backoff backoff{};
    boost::json::value any{};
    bool operator==(const Sparse&) const = default;
};
constexpr auto jsonShape(pj::Of<Sparse>) {
    using namespace pj;
    return fields(
        field("text", &Sparse::text, kOmitEmpty),
        field("data", &Sparse::data, kAsBytes, kOmitEmpty),
        field("count", &Sparse::count, kOmitEmpty), field("flag", &Sparse::flag, kOmitEmpty),
        field("wait", &Sparse::wait, kOmitEmpty), field("labels", &Sparse::labels, kOmitEmpty),
        field("notes", &Sparse::notes, kOmitEmpty), field("backoff", &Sparse::backoff, kOmitEmpty),
        field("any", &Sparse::any, kOmitEmpty));
}

}  // namespace fixture

using fixture::Item;

// A 33-byte text of every awkward punctuation byte, the apostrophe twice.
const std::string kPunctuation = "`~!@#$%^&*()_+-={}[]|\\:\";'<>?,./'";

std::string Marshal(const pj::Codec& codec, const auto& value) {
    auto result = codec.Marshal(value);
    EXPECT_FALSE(result.error) << result.error.Text();
    return result.value;
}

TEST(Codec, IsSafeToShareBetweenThreads) {
    constexpr int kThreads = 8;
    std::latch start(kThreads);
    std::vector<std::string> encoded(kThreads);
    std::vector<Item> decoded(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            const pj::Codec& codec = i % 2 == 0 ? pj::Strict() : pj::Fast();
            encoded[i] = codec.Marshal(fixture::Note{"X1", "a<b"}).value;
            std::vector<Item> list;
            EXPECT_FALSE(codec.Unmarshal(R"([{"name":"k","value":{"n":1.5}}])", list));
            if (list.size() == 1) decoded[i] = list[0];
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(encoded[i], i % 2 == 0 ? R"({"code":"X1","text":"a\u003cb"})"
                                         : R"({"code":"X1","text":"a<b"})");
        EXPECT_EQ(decoded[i].name, "k");
        EXPECT_EQ(decoded[i].value, boost::json::parse(R"({"n":1.5})"));
    }
}

TEST(Codec, StrictListsOfNestedRecordsMatchTheWireAndReadBack) {
    Item noTag{.name = "first"};
    Item punctuation = noTag;
    punctuation.tag = kPunctuation;
    Item plain = noTag;
    plain.tag = "A TAG";
    Item backoff{.name = "second", .tag = "A TAG"};
    backoff.options.backoff = {.delay = 100ns, .attempts = 5, .curve = "linear"};
    struct Case {
        const char* name;
        Item item;
        std::string wire;
    };
    const Case cases[] = {
        {"no tag", noTag,
         R"([{"name":"first","value":null,"labels":null,"options":{"level":"","backoff":{"delay":0,"attempts":0}}}])"},
        {"punctuation tag", punctuation,
         R"([{"name":"first","value":null,"tag":"`~!@#$%^\u0026*()_+-={}[]|\\:\";'\u003c\u003e?,./'","labels":null,"options":{"level":"","backoff":{"delay":0,"attempts":0}}}])"},
        {"plain tag", plain,
         R"([{"name":"first","value":null,"tag":"A TAG","labels":null,"options":{"level":"","backoff":{"delay":0,"attempts":0}}}])"},
        {"backoff", backoff,
         R"([{"name":"second","value":null,"tag":"A TAG","labels":null,"options":{"level":"","backoff":{"delay":100,"attempts":5,"curve":"linear"}}}])"},
    };
    ASSERT_EQ(kPunctuation.size(), 33u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Item> list{c.item};
        EXPECT_EQ(Marshal(pj::Strict(), list), c.wire);
        for (const pj::Codec* codec : {&pj::Strict(), &pj::Fast()}) {
            std::vector<Item> back;
            ASSERT_FALSE(codec->Unmarshal(c.wire, back));
            EXPECT_EQ(back, list);
        }
    }
}

TEST(Codec, TextMembersEscapeHTMLOnlyWhenStrict) {
    struct Case {
        const pj::Codec* codec;
        fixture::Note body;
        std::string wire;
    };
    const Case cases[] = {
        {&pj::Strict(), {"NOT_FOUND", ""}, R"({"code":"NOT_FOUND","text":""})"},
        {&pj::Strict(),
         {"FAILED", "a<b>&c"},
         R"({"code":"FAILED","text":"a\u003cb\u003e\u0026c"})"},
        {&pj::Fast(), {"FAILED", "a<b>&c"}, R"({"code":"FAILED","text":"a<b>&c"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Marshal(*c.codec, c.body), c.wire);
        std::map<std::string, std::string> asMap;
        ASSERT_FALSE(pj::Strict().Unmarshal(c.wire, asMap));
        EXPECT_EQ(asMap, (std::map<std::string, std::string>{{"code", c.body.code},
                                                             {"text", c.body.text}}));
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
        EXPECT_EQ(Marshal(pj::Strict(), c.text), c.strict);
        EXPECT_EQ(Marshal(pj::Fast(), c.text), c.fast);
        std::string back;
        ASSERT_FALSE(pj::Strict().Unmarshal(c.strict, back));
        std::string fromFast;
        ASSERT_FALSE(pj::Strict().Unmarshal(c.fast, fromFast));
        EXPECT_EQ(back, fromFast);
    }
}

TEST(Codec, OmitEmptyLeavesOutEmptyMembersButNeverRecords) {
    EXPECT_EQ(Marshal(pj::Strict(), fixture::Sparse{}), R"({"backoff":{"delay":0,"attempts":0}})");
    EXPECT_EQ(Marshal(pj::Strict(), fixture::Everything{}),
              R"({"text":"","data":"","count":0,"small":0,"flag":false,"wait":0,"labels":null,)"
              R"("notes":null,"backoff":{"delay":0,"attempts":0},"any":null})");
    fixture::Sparse full{.text = "t",
                         .data = "\x01",
                         .count = -1,
                         .flag = true,
                         .wait = 5ns,
                         .labels = {{"k", "v"}},
                         .notes = {{"E", "m"}},
                         .any = boost::json::array{}};
    EXPECT_EQ(Marshal(pj::Strict(), full),
              R"({"text":"t","data":"AQ==","count":-1,"flag":true,"wait":5,"labels":{"k":"v"},)"
              R"("notes":[{"code":"E","text":"m"}],"backoff":{"delay":0,"attempts":0},"any":[]})");
}

TEST(Codec, AnyValueKeepsItsOrderInARecordAndAnAbsentRecordIsNull) {
    fixture::Schedule named{.owner = "id", .kind = "type", .name = "r"};
    EXPECT_EQ(Marshal(pj::Fast(), named),
              R"({"owner":"id","kind":"type","name":"r","data":null,"every":"","start":""})");
    fixture::Schedule full = named;
    full.data = boost::json::parse(R"({"b":1,"a":2})");
    full.every = "1s";
    full.start = "2s";
    full.created = "now";
    EXPECT_EQ(Marshal(pj::Fast(), full),
              R"({"owner":"id","kind":"type","name":"r","data":{"b":1,"a":2},"every":"1s",)"
              R"("start":"2s","created":"now"})");
    EXPECT_EQ(Marshal(pj::Fast(), std::optional<fixture::Schedule>{}), "null");
    std::optional<fixture::Schedule> back;
    ASSERT_FALSE(pj::Fast().Unmarshal(Marshal(pj::Fast(), full), back));
    EXPECT_EQ(back, full);
}

TEST(Codec, BytesAreStandardBase64) {
    const std::string raw = "\x01\x02\x03\x06\x10";
    EXPECT_EQ(Marshal(pj::Strict(), pj::Bytes{raw}), R"("AQIDBhA=")");

    fixture::ByteMember member{"plain", raw};
    EXPECT_EQ(Marshal(pj::Strict(), member), R"({"data":"plain","data2":"AQIDBhA="})");
    fixture::ByteMember memberBack;
    ASSERT_FALSE(pj::Fast().Unmarshal(R"({"data":"plain","data2":"AQIDBhA="})", memberBack));
    EXPECT_EQ(memberBack, member);

    // Every byte value and every length of the last group read back unchanged.
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    for (std::size_t length : {0u, 1u, 2u, 3u, 4u, 5u, 256u}) {
        const pj::Bytes bytes{all.substr(all.size() - length)};
        pj::Bytes back;
        ASSERT_FALSE(pj::Strict().Unmarshal(Marshal(pj::Strict(), bytes), back)) << length;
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
        EXPECT_EQ(pj::Strict().Unmarshal(input, back).Text(), "invalid base64 text at $") << why;
    }
}

TEST(Codec, ObjectsSortedWhenStrictAndInTheirOwnOrderWhenFast) {
    const auto value = boost::json::parse(
        "{\"\xc3\xa9\":5,\"b\":1,\"a\":{\"d\":[{\"z\":1,\"y\":2}],\"c\":2},\"B\":3,\"aa\":4}");
    EXPECT_EQ(
        Marshal(pj::Strict(), value),
        "{\"B\":3,\"a\":{\"c\":2,\"d\":[{\"y\":2,\"z\":1}]},\"aa\":4,\"b\":1,\"\xc3\xa9\":5}");
    EXPECT_EQ(
        Marshal(pj::Fast(), value),
        "{\"\xc3\xa9\":5,\"b\":1,\"a\":{\"d\":[{\"z\":1,\"y\":2}],\"c\":2},\"B\":3,\"aa\":4}");
    // Byte order: upper case before lower case, a multi-byte key after every ASCII one.
    const std::map<std::string, std::string> labels{{"\xc3\xa9", "3"}, {"b", "2"}, {"B", "1"}};
    EXPECT_EQ(Marshal(pj::Strict(), labels), "{\"B\":\"1\",\"b\":\"2\",\"\xc3\xa9\":\"3\"}");
    EXPECT_EQ(Marshal(pj::Fast(), labels), "{\"B\":\"1\",\"b\":\"2\",\"\xc3\xa9\":\"3\"}");
    EXPECT_EQ(Marshal(pj::Strict(), std::map<std::string, std::string>{}), "null");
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
        EXPECT_EQ(Marshal(pj::Strict(), c.value), c.strict);
        EXPECT_EQ(Marshal(pj::Fast(), boost::json::value(c.value)), c.fast);
        // The strict form reads back as the very same double.
        boost::json::value back;
        ASSERT_FALSE(pj::Strict().Unmarshal(c.strict, back));
        EXPECT_EQ(back.to_number<double>(), c.value);
    }
    const boost::json::value integers = {std::numeric_limits<std::int64_t>::min(),
                                         std::numeric_limits<std::int64_t>::max(),
                                         std::numeric_limits<std::uint64_t>::max()};
    const char* exact = "[-9223372036854775808,9223372036854775807,18446744073709551615]";
    EXPECT_EQ(Marshal(pj::Strict(), integers), exact);
    EXPECT_EQ(Marshal(pj::Fast(), integers), exact);

    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity()}) {
        auto result = pj::Fast().Marshal(boost::json::value{{"n", bad}});
        EXPECT_TRUE(result.error);
        EXPECT_EQ(result.value, "");
    }
    EXPECT_EQ(pj::Strict().Marshal(std::nan("")).error.Text(), "cannot encode NaN as JSON");
}

TEST(Codec, KeysMatchExactlyElseWithoutRegardToCaseAndTheLaterOneWins) {
    using Properties = std::map<std::string, std::string>;
    struct Case {
        Properties properties;
        fixture::Switch expected;
    };
    const Case cases[] = {
        {{}, {}},
        {{{"Enabled", "true"}}, {.enabled = "true"}},
        {{{"ENABLED", "TRUE"}}, {.enabled = "TRUE"}},
        {{{"enabled", "1"}, {"other", "x"}}, {.enabled = "1"}},
        {{{"Enabled", "false"}, {"enabled", "true"}}, {.enabled = "true"}},
        {{{"Address", "host:1234"}, {"address", "other:1"}}, {"other:1", ""}},
    };
    for (const auto& c : cases) {
        auto encoded = pj::Strict().Marshal(c.properties);
        ASSERT_FALSE(encoded.error);
        fixture::Switch settings{"stale", "stale"};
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
    std::vector<Item> list;
    ASSERT_FALSE(pj::Fast().Unmarshal(
        R"([{"name":null,"value":null,"tag":null,"labels":null,"options":null},)"
        R"({"unknown":{"deep":[1,{"x":null}]},"name":"k","options":{"backoff":{"curve":null}}}])",
        list));
    EXPECT_EQ(list, (std::vector<Item>{{}, {.name = "k"}}));

    // A later null empties a map; entries holding null read as empty texts.
    fixture::Envelope envelope;
    ASSERT_FALSE(pj::Fast().Unmarshal(R"({"labels":{"a":"1"},"Labels":null})", envelope));
    EXPECT_TRUE(envelope.labels.empty());
    ASSERT_FALSE(pj::Fast().Unmarshal(R"({"labels":{"a":null,"b":"2"}})", envelope));
    EXPECT_EQ(envelope.labels, (std::map<std::string, std::string>{{"a", ""}, {"b", "2"}}));

    std::vector<Item> none{{.name = "stale"}};
    ASSERT_FALSE(pj::Fast().Unmarshal("null", none));
    EXPECT_TRUE(none.empty());
    ASSERT_FALSE(pj::Fast().Unmarshal(" [ ] ", none));
    EXPECT_TRUE(none.empty());
}

TEST(Codec, DecodeErrorsSayWhatAndWhere) {
    // Wraps a destination of a given type in a function from input to error text. The lambda is
    // mutable because Unmarshal writes to the captured copy, which serves several cases in turn
    // since each call resets it first.
    auto into = [](auto target) {
        return [target](std::string_view input) mutable {
            return pj::Fast().Unmarshal(input, target).Text();
        };
    };
    auto itemList = into(std::vector<Item>{});
    auto envelope = into(fixture::Envelope{});
    auto everything = into(fixture::Everything{});
    auto textMap = into(std::map<std::string, std::string>{});
    auto value = into(boost::json::value{});
    struct Case {
        const char* name;
        // std::function gives the different lambdas one type, so cases for different destinations
        // fit in one table.
        std::function<std::string(std::string_view)> decode;
        std::string input;
        // The complete text. A wrong value is located by a path that starts at $, and invalid JSON
        // by a byte offset counted from zero.
        std::string error;
    };
    // In {"key":} the "}" is byte 7. In [{"tag":5}] x the stray x is byte 12, and it is reported
    // although the 5 is also a wrong value. For [1e400] the offset is 6, just past the number. Of
    // 513 brackets the last is at offset 512, one level too deep. A key that is not a plain name
    // is quoted in the path, as in $.labels["b c"].
    const Case cases[] = {
        {"object for a list", itemList, R"({"name":"k"})",
         "wrong JSON value at $: expected an array, found an object"},
        {"number for a text", itemList, R"([{"name":"a"},{"name":5}])",
         "wrong JSON value at $[1].name: expected a string, found the number 5"},
        {"text map holding a number", envelope, R"({"labels":{"a":"1","b c":2.5}})",
         R"(wrong JSON value at $.labels["b c"]: expected a string, found the number 2.5)"},
        {"top-level text map holding a number", textMap, R"({"code":404})",
         "wrong JSON value at $.code: expected a string, found the number 404"},
        {"fraction for an integer", itemList, R"([{"options":{"backoff":{"attempts":2.5}}}])",
         "wrong JSON value at $[0].options.backoff.attempts: expected a 64-bit integer, found "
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
        {"array for a record", everything, R"({"backoff":[]})",
         "wrong JSON value at $.backoff: expected an object, found an array"},
        {"boolean for a list of records", everything, R"({"notes":true})",
         "wrong JSON value at $.notes: expected an array, found true"},
        {"number for bytes", everything, R"({"data":1})",
         "wrong JSON value at $.data: expected base64 text, found the number 1"},
        {"bad base64", everything, R"({"data":"AQI"})", "invalid base64 text at $.data"},
        {"missing value", envelope, R"({"key":})",
         "invalid JSON at offset 7: unexpected character '}'"},
        {"trailing bytes", itemList, "[] []",
         "invalid JSON at offset 3: unexpected data after the value"},
        {"invalid JSON reported before a wrong value", itemList, R"([{"tag":5}] x)",
         "invalid JSON at offset 12: unexpected data after the value"},
        {"the first wrong value reported", itemList, R"([{"name":{"a":[1]},"tag":7}])",
         "wrong JSON value at $[0].name: expected a string, found an object"},
        {"path names the declared key", itemList, R"([{"NAME":true}])",
         "wrong JSON value at $[0].name: expected a string, found true"},
        {"truncated", itemList, R"([{"tag":"a")",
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
        Marshal(pj::Strict(), strict),
        R"({"a":[1.5,-2,18446744073709552000,5.409760742964738e+124,0],"n":null,"s":"x","z":1})");
    EXPECT_TRUE(strict.as_object().at("z").is_double());
    EXPECT_TRUE(strict.as_object().at("a").as_array()[1].is_double());

    // The same value inside a record.
    fixture::Envelope envelope;
    ASSERT_FALSE(pj::Fast().Unmarshal(R"({"data":)" + input + "}", envelope));
    EXPECT_EQ(envelope.data, fast);
}

TEST(Codec, AnyMemberIsReencodedCompactly) {
    EXPECT_EQ(Marshal(pj::Strict(), fixture::Envelope{.data = "some text"}),
              R"({"labels":null,"data":"some text"})");
    struct Case {
        std::string body;
        std::string fast;
        std::string strict;
    };
    const Case cases[] = {
        {R"({"labels":null,"data":"some text"})", R"("some text")", R"("some text")"},
        {R"({"labels":{"k":"v"}})", "null", "null"},
        {"{ \"data\" : { \"b\" : 1.50 ,\n \"a\" : [ 1 , 2 , 0.1234567 ] } }",
         R"({"b":1.5,"a":[1,2,0.123457]})", R"({"a":[1,2,0.1234567],"b":1.5})"},
    };
    for (const auto& c : cases) {
        fixture::Envelope envelope;
        ASSERT_FALSE(pj::Fast().Unmarshal(c.body, envelope)) << c.body;
        EXPECT_EQ(Marshal(pj::Fast(), envelope.data), c.fast);
        EXPECT_EQ(Marshal(pj::Strict(), envelope.data), c.strict);
    }
}

TEST(Codec, ListsOfRecordsHoldingAnyValue) {
    const boost::json::object object{{"data", "plain"}};
    EXPECT_EQ(Marshal(pj::Strict(), boost::json::value(object)), R"({"data":"plain"})");

    const std::vector<fixture::Step> steps{
        {"put", boost::json::object{{"key", "k1"}, {"value", object}}},
        {"drop", boost::json::object{{"key", "k1"}}},
    };
    const std::string wire = R"([{"action":"put","payload":{"key":"k1","value":{"data":"plain"}}},)"
                             R"({"action":"drop","payload":{"key":"k1"}}])";
    EXPECT_EQ(Marshal(pj::Strict(), steps), wire);
    std::vector<fixture::Step> back;
    ASSERT_FALSE(pj::Fast().Unmarshal(wire, back));
    EXPECT_EQ(back, steps);

    // A JSON text holding base64 decodes as that text, not as the bytes.
    boost::json::value saved;
    ASSERT_FALSE(pj::Fast().Unmarshal(R"({"data":"plain","data2":"AQIDBhA="})", saved));
    EXPECT_EQ(saved, (boost::json::object{{"data", "plain"}, {"data2", "AQIDBhA="}}));
}

TEST(Codec, EveryMemberTypeRoundTrips) {
    fixture::Everything full{
        .text = "t<&>\"",
        .data = std::string("\0\xff\x10", 3),
        .count = std::numeric_limits<std::int64_t>::min(),
        .small = std::numeric_limits<std::int32_t>::max(),
        .flag = true,
        .wait = 100ms,
        .labels = {{"a", "1"}, {"b<", "2"}},
        .notes = {{"E1", "m1"}, {"E2", ""}},
        .backoff = {.delay = -1ns, .attempts = 3, .curve = "exponential"},
        .any = boost::json::parse(R"({"x":[true,null,"s",-1,2.25]})"),
    };
    // Long texts with escapes reach the decoder in pieces.
    const std::string longText = std::string(5000, 'a') + "\"\\\n<&>" + std::string(5000, 'b');
    full.text = longText;
    full.labels[longText] = longText;
    full.any.as_object()[longText] = longText;
    for (const pj::Codec* codec : {&pj::Strict(), &pj::Fast()}) {
        const std::string wire = Marshal(*codec, full);
        fixture::Everything back;
        ASSERT_FALSE(codec->Unmarshal(wire, back)) << wire;
        EXPECT_EQ(back, full) << wire;
    }
}

TEST(Codec, NoInputCrashesTheDecoder) {
    fixture::Everything full{.text = "text",
                             .data = "bytes",
                             .count = 7,
                             .labels = {{"k", "v"}},
                             .notes = {{"E", "m"}},
                             .any = boost::json::parse(R"([{"a":"\u00e9"}])")};
    const std::string wire = Marshal(pj::Strict(), full);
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
    EXPECT_EQ(Marshal(pj::Strict(), value), deepest);
    boost::json::value tooDeep = boost::json::array{};
    for (std::size_t i = 0; i < pj::kMaxDepth; ++i)
        tooDeep = boost::json::array{std::move(tooDeep)};
    EXPECT_EQ(pj::Strict().Marshal(tooDeep).error.Text(),
              "cannot encode JSON nested deeper than 512 levels");
}

}  // namespace
