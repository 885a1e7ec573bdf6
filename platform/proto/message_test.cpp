#include "platform/proto/message.h"

#include <google/protobuf/any.pb.h>
#include <google/protobuf/duration.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/empty.pb.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <limits>
#include <memory>
#include <string>

namespace {

using google::protobuf::Message;
using namespace std::literals;

// One row of the table. The message is built by a callable because a row holding a unique_ptr
// could not be copied out of the initializer list that fills the vector.
struct TextCase {
    std::string name;
    std::function<std::unique_ptr<Message>()> make;
    std::string expected;
};

template <class T>
std::unique_ptr<Message> Parsed(std::string_view wire) {
    auto message = std::make_unique<T>();
    EXPECT_TRUE(message->ParseFromString(std::string(wire)));
    return message;
}

template <class T>
std::unique_ptr<Message> WithValue(auto value) {
    auto message = std::make_unique<T>();
    message->set_value(value);
    return message;
}

TEST(String, CompactTextForm) {
    const std::vector<TextCase> cases = {
        {"empty message", [] { return std::make_unique<google::protobuf::Empty>(); }, ""},
        {"integers",
         [] {
             auto d = std::make_unique<google::protobuf::Duration>();
             d->set_seconds(-5);
             d->set_nanos(7);
             return d;
         },
         "seconds:-5 nanos:7 "},
        {"zero values left out",
         [] {
             auto d = std::make_unique<google::protobuf::Duration>();
             d->set_nanos(7);
             return d;
         },
         "nanos:7 "},
        {"largest unsigned",
         [] {
             return WithValue<google::protobuf::UInt64Value>(
                 std::numeric_limits<std::uint64_t>::max());
         },
         "value:18446744073709551615 "},
        {"bool", [] { return WithValue<google::protobuf::BoolValue>(true); }, "value:true "},
        {"text escapes", [] { return WithValue<google::protobuf::StringValue>("a\"b\\c\n\t\r'é"); },
         R"(value:"a\"b\\c\n\t\r'\303\251" )"},
        {"bytes",
         [] { return WithValue<google::protobuf::BytesValue>(std::string("\0\x7f ~", 4)); },
         R"(value:"\000\177 ~" )"},
        {"double fixed", [] { return WithValue<google::protobuf::DoubleValue>(123456.5); },
         "value:123456.5 "},
        {"double small fixed", [] { return WithValue<google::protobuf::DoubleValue>(0.0001); },
         "value:0.0001 "},
        {"double large", [] { return WithValue<google::protobuf::DoubleValue>(1e6); },
         "value:1e+06 "},
        {"double tiny", [] { return WithValue<google::protobuf::DoubleValue>(-1.5e-5); },
         "value:-1.5e-05 "},
        {"float shortest", [] { return WithValue<google::protobuf::FloatValue>(0.1f); },
         "value:0.1 "},
        {"infinity",
         [] {
             return WithValue<google::protobuf::DoubleValue>(
                 -std::numeric_limits<double>::infinity());
         },
         "value:-inf "},
        {"nested, map in key order, oneof and enum",
         [] {
             auto s = std::make_unique<google::protobuf::Struct>();
             auto& fields = *s->mutable_fields();
             fields["b"].set_null_value(google::protobuf::NULL_VALUE);
             fields["a"].mutable_list_value()->add_values()->set_bool_value(false);
             fields[""].set_string_value("");
             return s;
         },
         R"(fields:<key:"" value:<string_value:"" > > )"
         R"(fields:<key:"a" value:<list_value:<values:<bool_value:false > > > > )"
         R"(fields:<key:"b" value:<null_value:NULL_VALUE > > )"},
        {"any is not expanded",
         [] {
             auto any = std::make_unique<google::protobuf::Any>();
             google::protobuf::Duration d;
             d.set_seconds(1);
             any->PackFrom(d);
             return any;
         },
         R"(type_url:"type.googleapis.com/google.protobuf.Duration" value:"\010\001" )"},
        {"set message at its zero value",
         [] {
             auto list = std::make_unique<google::protobuf::ListValue>();
             list->add_values();
             return list;
         },
         "values:<> "},
        // Unknown fields last: 3 varint 5, 4 fixed32 1, 5 fixed64 2, 6 bytes "x", group 7 { 1:2 }.
        {"unknown fields",
         [] {
             return Parsed<google::protobuf::Duration>(
                 "\x08\x01\x18\x05\x25\x01\x00\x00\x00\x29\x02\x00\x00\x00\x00\x00\x00\x00"
                 "\x32\x01x\x3b\x08\x02\x3c"sv);
         },
         R"(seconds:1 3:5 4:1 5:2 6:"x" 7 { 1:2 } )"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto message = c.make();
        EXPECT_EQ(platform::proto::String(*message), c.expected);
        EXPECT_EQ(platform::proto::String(message.get()), c.expected);
    }
}

TEST(String, AbsentMessageIsNil) {
    const google::protobuf::Duration* absent = nullptr;
    EXPECT_EQ(platform::proto::String(absent), "<nil>");
}

TEST(Descriptor, StoredFileBytesAndIndexPath) {
    const auto& value = google::protobuf::Value::default_instance();
    const google::protobuf::FileDescriptor& file = *value.GetDescriptor()->file();
    static constexpr std::array<std::uint8_t, 4> kStored{1, 2, 3, 4};

    const auto foreign =
        platform::proto::Descriptor(google::protobuf::Duration::default_instance(), file, kStored);
    EXPECT_TRUE(foreign.compressedFile.empty()) << "a message of another file";
    EXPECT_TRUE(foreign.indexPath.empty());

    // The factory owns the prototypes it builds, so it must outlive the last use of `entry` in the
    // loop below.
    google::protobuf::DynamicMessageFactory factory;
    const auto* entry = factory.GetPrototype(
        google::protobuf::Struct::descriptor()->FindNestedTypeByName("FieldsEntry"));

    struct Case {
        const Message* message;
        std::vector<int> path;
    };
    // Struct, Value and ListValue are messages 0, 1 and 2 of their file, and the map entry is the
    // first type nested in Struct, hence 0 and then 0.
    const Case cases[] = {
        {&google::protobuf::Struct::default_instance(), {0}},
        {&value, {1}},
        {&google::protobuf::ListValue::default_instance(), {2}},
        {entry, {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message->GetTypeName());
        const auto reference = platform::proto::Descriptor(*c.message, file, kStored);
        EXPECT_EQ(reference.compressedFile.data(), kStored.data());
        EXPECT_EQ(reference.compressedFile.size(), kStored.size());
        EXPECT_EQ(reference.indexPath, c.path);
    }
}

}  // namespace
