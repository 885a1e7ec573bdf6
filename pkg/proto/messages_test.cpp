// The family of operations on the schemas' messages: the generated code's
// encode, decode, merge, size and discard, and our String and Descriptor.
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/proto/tolm/schema.h"
#include "pkg/proto/tolmclient/schema.h"
#include "pkg/proto/tolminternal/schema.h"
#include "platform/proto/message.h"

namespace {

using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;

// Wire form builders, so that each case reads as the fields it holds.
std::string Varint(std::uint64_t value) {
    // Takes seven bits at a time, lowest first, and sets the high bit on each byte that has
    // another after it. 300 gives AC 02: its low seven bits are 2C, marked as AC, and 2 remains.
    // The loop tests at the end so that zero still yields one byte, 00.
    std::string out;
    do {
        const auto low = static_cast<char>(value & 0x7f);
        value >>= 7;
        out += value ? static_cast<char>(low | 0x80) : low;
    } while (value);
    return out;
}
// The tag is the field number shifted left by three, with wire type 0 in the low bits.
// VarintField(4, 2) is therefore 20 02.
std::string VarintField(int number, std::uint64_t value) {
    return Varint(static_cast<std::uint64_t>(number) << 3) + Varint(value);
}
// Wire type 2 marks a length-delimited field, which serves strings, nested messages, map entries
// and packed lists alike, so calls can be nested. Len(1, "k") is 0A 01 6B.
std::string Len(int number, const std::string& payload) {
    return Varint((static_cast<std::uint64_t>(number) << 3) | 2) + Varint(payload.size()) + payload;
}
// Expects two digits per byte with exactly one separator between pairs, since it moves on three
// characters at a time; the last pair needs no separator after it.
std::string Hex(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 3) {
        out += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
    }
    return out;
}

// Plain serialization leaves the order of map entries open, so tests that compare the bytes of
// maps with several entries go through here.
std::string EncodeDeterministic(const Message& message) {
    std::string out;
    {
        // The inner scope matters: the coded stream hands back its unused buffer space when it is
        // destroyed, and only then does out hold exactly the encoded bytes.
        google::protobuf::io::StringOutputStream stream(&out);
        google::protobuf::io::CodedOutputStream coded(&stream);
        coded.SetSerializationDeterministic(true);
        EXPECT_TRUE(message.SerializeToCodedStream(&coded));
    }
    return out;
}

// These proto3 strings have no presence of their own, so setting one to "" is the same as never
// setting it and costs no bytes.
TEST(CloudEventEnvelope, MessageAtZeroValuesEncodesToNothing) {
    tolmclient::CloudEventEnvelope message;
    message.set_topic("");
    message.set_id("");
    EXPECT_EQ(message.ByteSizeLong(), 0u);
    EXPECT_EQ(message.SerializeAsString(), "");
}

TEST(CloudEventEnvelope, ResetLeavesAMessageEqualToANewOne) {
    tolmclient::CloudEventEnvelope message;
    // Fills a string, a nested message and the undeclared field 99, so that clearing has something
    // of each kind to remove.
    ASSERT_TRUE(message.ParseFromString(Len(1, "id") + Len(7, Len(1, "u")) + VarintField(99, 5)));
    message.set_topic("t");
    ASSERT_FALSE(message.GetReflection()->GetUnknownFields(message).empty());

    message.Clear();

    // Equality alone is not relied on: the unknown fields, the presence of data and the encoded
    // size are also checked one by one.
    EXPECT_TRUE(MessageDifferencer::Equals(message, tolmclient::CloudEventEnvelope()));
    EXPECT_TRUE(message.GetReflection()->GetUnknownFields(message).empty());
    EXPECT_FALSE(message.has_data());
    EXPECT_EQ(message.ByteSizeLong(), 0u);
    EXPECT_EQ(message.SerializeAsString(), "");
}

// For each case, input is what is parsed, reencoded what comes back while unknown fields are kept,
// and discarded what remains once they are dropped.
TEST(UnknownFields, KeptAfterTheDeclaredFieldsAndDroppedAtEveryDepthByDiscarding) {
    struct Case {
        std::string name;
        const Message& prototype;
        std::string input, reencoded, discarded;
    };
    // Used as the declared part of a map value, so that the value still has content after its
    // unknown field is discarded.
    const std::string entryValue = VarintField(4, 2);  // PlacementTable.totalLoad
    const Case cases[] = {
        {"top level, met between declared fields",
         tolmclient::CloudEventEnvelope::default_instance(),
         Len(1, "i") + VarintField(99, 5) + Len(6, "t"),
         Len(1, "i") + Len(6, "t") + VarintField(99, 5), Len(1, "i") + Len(6, "t")},
        {"nested message", tolmclient::CloudEventEnvelope::default_instance(),
         Len(6, "t") + Len(7, Len(1, "u") + Len(99, "x")),
         Len(6, "t") + Len(7, Len(1, "u") + Len(99, "x")), Len(6, "t") + Len(7, Len(1, "u"))},
        {"list element", tolmclient::BindingResponseEnvelope::default_instance(),
         Len(3, Len(1, "k") + VarintField(99, 1)) + Len(3, Len(1, "l")),
         Len(3, Len(1, "k") + VarintField(99, 1)) + Len(3, Len(1, "l")),
         Len(3, Len(1, "k")) + Len(3, Len(1, "l"))},
        {"map value", tolminternal::PlacementTables::default_instance(),
         Len(1, Len(1, "a") + Len(2, entryValue + Len(99, "x"))) + Len(2, "v"),
         Len(1, Len(1, "a") + Len(2, entryValue + Len(99, "x"))) + Len(2, "v"),
         Len(1, Len(1, "a") + Len(2, entryValue)) + Len(2, "v")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Message> message(c.prototype.New());
        ASSERT_TRUE(message->ParseFromString(c.input));
        // In the first case field 99 arrives between fields 1 and 6 but is written after both. In
        // the others the unknown field already stands last in its own message, so the bytes come
        // back unchanged.
        EXPECT_EQ(message->SerializeAsString(), c.reencoded);
        EXPECT_EQ(message->ByteSizeLong(), c.reencoded.size());
        // One call on the outer message must reach nested messages, list elements and map values;
        // the expected text keeps their declared fields.
        message->DiscardUnknownFields();
        EXPECT_EQ(message->SerializeAsString(), c.discarded);
    }
}

// The message is given a scalar, a list element and half of a nested message first, so that each
// merge rule shows in the result.
TEST(Decoding, OnTopKeepsAbsentFieldsAppendsListsAndMergesNestedMessages) {
    tolmclient::BindingResponseEnvelope message;
    message.set_concurrency("first-write");
    message.add_to("x");
    message.mutable_data()->set_type_url("u");

    // MergeFromString is needed here, as ParseFromString would clear the message first. The input
    // has no concurrency, one more list element, and only the value of data.
    ASSERT_TRUE(message.MergeFromString(Len(2, "y") + Len(1, Len(2, "v"))));

    EXPECT_EQ(message.concurrency(), "first-write");
    EXPECT_EQ(std::vector<std::string>(message.to().begin(), message.to().end()),
              (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(message.data().type_url(), "u");
    EXPECT_EQ(message.data().value(), "v");
}

// Both maps are filled in descending order, so an encoder that kept insertion order would fail.
// The number case also tells numeric from textual order: 7 comes before 300, though "300" sorts
// before "7" as text.
TEST(Encoding, DeterministicWritesMapEntriesInAscendingKeyOrder) {
    struct Case {
        std::string name;
        std::function<std::unique_ptr<Message>()> make;
        std::string expected;
    };
    const Case cases[] = {
        {"text keys",
         [] {
             auto m = std::make_unique<tolmclient::InvokeEnvelope>();
             (*m->mutable_metadata())["b"] = "2";
             (*m->mutable_metadata())["a"] = "1";
             return m;
         },
         Len(3, Len(1, "a") + Len(2, "1")) + Len(3, Len(1, "b") + Len(2, "2"))},
        {"number keys, by value",
         [] {
             auto m = std::make_unique<tolminternal::PlacementTable>();
             (*m->mutable_hosts())[300] = "x";
             (*m->mutable_hosts())[7] = "h";
             return m;
         },
         Len(1, VarintField(1, 7) + Len(2, "h")) + Len(1, VarintField(1, 300) + Len(2, "x"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(EncodeDeterministic(*c.make()), c.expected);
    }
}

// Each case is checked in both directions, against bytes written out by hand instead of by the
// builders above.
TEST(PlacementTable, WireBytes) {
    struct Case {
        std::string name;
        std::function<void(tolminternal::PlacementTable&)> fill;
        std::string bytes;
    };
    // In the packed case 12 is field 2 with wire type 2, 04 the payload length, and 300 takes the
    // two bytes AC 02. The hosts entry is a five-byte message with key 7 and value "h". The total
    // of -1 is sent as a 64-bit two's complement varint, which takes ten bytes.
    const Case cases[] = {
        {"packed sortedSet",
         [](auto& t) {
             for (std::uint64_t v : {1, 2, 300}) t.add_sortedset(v);
         },
         Hex("12 04 01 02 AC 02")},
        {"hosts entry", [](auto& t) { (*t.mutable_hosts())[7] = "h"; },
         Hex("0A 05 08 07 12 01 68")},
        {"negative totalLoad", [](auto& t) { t.set_totalload(-1); },
         Hex("20 FF FF FF FF FF FF FF FF FF 01")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tolminternal::PlacementTable table;
        c.fill(table);
        EXPECT_EQ(table.SerializeAsString(), c.bytes);
        tolminternal::PlacementTable decoded;
        ASSERT_TRUE(decoded.ParseFromString(c.bytes));
        EXPECT_TRUE(MessageDifferencer::Equals(decoded, table));
    }
}

// Here each element has its own tag, 10, which is field 2 with wire type 0. A decoder must accept
// this form as well as the packed one, and encoding the result again gives the packed form.
TEST(PlacementTable, UnpackedSortedSetDecodesToTheSameList) {
    tolminternal::PlacementTable table;
    ASSERT_TRUE(table.ParseFromString(Hex("10 01 10 02 10 AC 02")));
    EXPECT_EQ(std::vector<std::uint64_t>(table.sortedset().begin(), table.sortedset().end()),
              (std::vector<std::uint64_t>{1, 2, 300}));
    EXPECT_EQ(table.SerializeAsString(), Hex("12 04 01 02 AC 02"));
}

// Reading through an absent nested message gives that type's default instance, so chained getters
// need no check first. The objects are const, which rules out creating the nested message by
// reading it.
TEST(Getters, AbsentNestedMessagesReadAsZeroValues) {
    const tolminternal::PlacementOrder order;
    EXPECT_FALSE(order.has_tables());
    EXPECT_TRUE(order.tables().entries().empty());
    const tolmclient::BindingResponseEnvelope response;
    EXPECT_EQ(response.state_size(), 0);
    EXPECT_EQ(response.data().type_url(), "");
    const tolmclient::RetryPolicy policy;
    EXPECT_EQ(policy.threshold(), 0);
    EXPECT_FALSE(policy.has_interval());
    EXPECT_EQ(policy.interval().seconds(), 0);
}

// A template because the two State classes are unrelated C++ types that merely share accessor
// names; one body ensures that both receive the same content.
template <class State>
void FillState(State& state) {
    state.set_key("k");
    state.mutable_value()->set_type_url("type.googleapis.com/google.protobuf.Duration");
    // Field 1 as the varint 1, which is the wire form of a Duration of one second, matching the
    // type URL above.
    state.mutable_value()->set_value("\x08\x01");
    state.set_etag("7");
    (*state.mutable_metadata())["b"] = "2";
    (*state.mutable_metadata())["a"] = "1";
    auto& options = *state.mutable_options();
    options.set_concurrency("first-write");
    options.set_consistency("strong");
    auto& policy = *options.mutable_retrypolicy();
    policy.set_threshold(3);
    policy.set_pattern("linear");
    policy.mutable_interval()->set_seconds(1);
    policy.mutable_interval()->set_nanos(5);
}

// Equal bytes require the two schemas to agree on the number and wire type of every field filled
// here, down to the retry policy's interval. The encoding must be deterministic because metadata
// has two entries.
TEST(State, SameContentInBothSchemasEncodesToTheSameBytes) {
    tolm::State publicState;
    tolmclient::State callbackState;
    FillState(publicState);
    FillState(callbackState);
    const std::string bytes = EncodeDeterministic(publicState);
    // Guards against the comparison below passing merely because both encodings are empty.
    EXPECT_FALSE(bytes.empty());
    EXPECT_EQ(EncodeDeterministic(callbackState), bytes);
}

// The expected texts fix the format: each field ends with a space, nested messages stand in angle
// brackets, and maps print as one entry per key. A map entry shows its value even when empty, as
// key 2 does, and a nested message that is present but empty prints as auth:<>.
TEST(String, CompactTextOfSchemaMessages) {
    struct Case {
        std::string name;
        std::function<std::unique_ptr<Message>()> make;
        std::string expected;
    };
    const Case cases[] = {
        {"absent message", [] { return std::unique_ptr<Message>(); }, "<nil>"},
        {"only topic set",
         [] {
             auto m = std::make_unique<tolmclient::CloudEventEnvelope>();
             m->set_topic("orders");
             return m;
         },
         R"(topic:"orders" )"},
        {"lists, maps in key order, numbers",
         [] {
             auto t = std::make_unique<tolminternal::PlacementTable>();
             (*t->mutable_hosts())[7] = "h";
             (*t->mutable_hosts())[2] = "";
             t->add_sortedset(1);
             t->add_sortedset(300);
             (*t->mutable_loadmap())["a"].set_port(80);
             t->set_totalload(-1);
             return t;
         },
         R"(hosts:<key:2 value:"" > hosts:<key:7 value:"h" > sortedSet:1 sortedSet:300 )"
         R"(loadMap:<key:"a" value:<port:80 > > totalLoad:-1 )"},
        {"nested messages and their lists",
         [] {
             auto c = std::make_unique<tolminternal::Component>();
             c->mutable_metadata()->set_name("n");
             auto& item = *c->mutable_spec()->add_metadata();
             item.set_name("a");
             item.mutable_secretkeyref()->set_key("k");
             c->mutable_auth();
             return c;
         },
         R"(metadata:<name:"n" > spec:<metadata:<name:"a" secretKeyRef:<key:"k" > > > auth:<> )"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The message returned by make lives until the end of this statement, long enough for
        // String to read it through the raw pointer; the first case passes null.
        EXPECT_EQ(platform::proto::String(c.make().get()), c.expected);
    }
}

// A caller may change the index list it received, while the compressed bytes are one stored array
// that every result views.
TEST(Descriptor, TwoCallsShareTheStoredBytesButNotTheIndexLists) {
    const tolmclient::CloudEventEnvelope message;
    auto first = runtime::tolmclient::Descriptor(message);
    const auto second = runtime::tolmclient::Descriptor(message);

    ASSERT_FALSE(first.compressedFile.empty());
    EXPECT_EQ(first.compressedFile.data(), second.compressedFile.data());
    EXPECT_EQ(first.compressedFile.data(), runtime::tolmclient::CompressedDescriptor().data());
    ASSERT_EQ(first.indexPath, std::vector<int>{0});
    // Changing the first list must leave the second as it was, which would fail if both referred
    // to one shared vector.
    first.indexPath[0] = 42;
    EXPECT_EQ(second.indexPath, std::vector<int>{0});
}

}  // namespace
