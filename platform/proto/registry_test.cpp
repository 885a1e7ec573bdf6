#include "platform/proto/registry.h"

#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/duration.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/empty.pb.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <array>
#include <sstream>
#include <string>
#include <vector>

#include "platform/proto/gunzip_for_tests.h"

namespace {

using google::protobuf::FieldDescriptor;
using platform::proto::Registry;

TEST(Registry, RepeatedFullNameKeepsTheFirstTypeAndIsReported) {
    std::ostringstream report;
    Registry registry(report);
    google::protobuf::DynamicMessageFactory factory;
    const auto& first = google::protobuf::Duration::default_instance();
    const auto& second = *factory.GetPrototype(google::protobuf::Duration::descriptor());
    const auto& entry =
        *google::protobuf::Struct::descriptor()->FindNestedTypeByName("FieldsEntry");

    registry.RegisterType(first);
    registry.RegisterMapType(entry);
    registry.RegisterType(second);
    registry.RegisterMapType(entry);

    EXPECT_EQ(report.str(),
              "duplicate proto type registered: google.protobuf.Duration\n"
              "duplicate proto type registered: google.protobuf.Struct.FieldsEntry\n");
    EXPECT_EQ(registry.TypeNames(),
              (std::vector<std::string_view>{"google.protobuf.Duration",
                                             "google.protobuf.Struct.FieldsEntry"}));
    const auto* duration = registry.FindType("google.protobuf.Duration");
    ASSERT_NE(duration, nullptr);
    EXPECT_EQ(duration->prototype, &first);
    EXPECT_FALSE(duration->IsMap());
}

TEST(Registry, RepeatedFileNameTakesTheLaterBytesWithoutReport) {
    std::ostringstream report;
    Registry registry(report);
    // The arrays differ in address and in length, so a stale span would fail either check.
    static constexpr std::array<std::uint8_t, 2> kEarlier{1, 2};
    static constexpr std::array<std::uint8_t, 3> kLater{3, 4, 5};

    registry.RegisterFile("x.proto", kEarlier);
    registry.RegisterFile("x.proto", kLater);

    const auto found = registry.FindFile("x.proto");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->data(), kLater.data());
    EXPECT_EQ(found->size(), kLater.size());
    EXPECT_EQ(report.str(), "");
}

TEST(Registry, UnknownNamesFindNothing) {
    std::ostringstream report;
    Registry registry(report);
    registry.RegisterType(google::protobuf::Empty::default_instance());
    EXPECT_EQ(registry.FindType("google.protobuf.Any"), nullptr);
    // Lookup takes the full name with its package; the short name of a registered type finds
    // nothing.
    EXPECT_EQ(registry.FindType("Empty"), nullptr);
    // Registering a type does not register the file that declares it.
    EXPECT_FALSE(registry.FindFile("google/protobuf/empty.proto").has_value());
}

TEST(Registry, SchemaRegistersMessagesWithTheirMapEntriesRightAfterThenTheFile) {
    std::ostringstream report;
    Registry registry(report);
    static constexpr std::array<std::uint8_t, 1> kBytes{0};
    const auto& file = *google::protobuf::Struct::descriptor()->file();

    platform::proto::RegisterSchema(registry, file, kBytes);

    EXPECT_EQ(registry.TypeNames(),
              (std::vector<std::string_view>{
                  "google.protobuf.Struct", "google.protobuf.Struct.FieldsEntry",
                  "google.protobuf.Value", "google.protobuf.ListValue"}));
    const auto* value = registry.FindType("google.protobuf.Value");
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->prototype, &google::protobuf::Value::default_instance());
    const auto* entry = registry.FindType("google.protobuf.Struct.FieldsEntry");
    ASSERT_NE(entry, nullptr);
    ASSERT_TRUE(entry->IsMap());
    EXPECT_EQ(entry->descriptor->map_key()->type(), FieldDescriptor::TYPE_STRING);
    EXPECT_EQ(entry->descriptor->map_value()->message_type(),
              google::protobuf::Value::descriptor());
    EXPECT_EQ(registry.FindFile("google/protobuf/struct.proto")->data(), kBytes.data());
    EXPECT_EQ(report.str(), "");
}

// Each stored descriptor must be the file protoc describes, JSON names
// included, as one gzip stream at maximum level with no name and no time.
TEST(Registry, WellKnownTypesRegisterTypeThenFileWithTheirStoredDescriptors) {
    std::ostringstream report;
    Registry registry(report);
    platform::proto::RegisterWellKnownTypes(registry);

    EXPECT_EQ(registry.TypeNames(),
              (std::vector<std::string_view>{"google.protobuf.Any", "google.protobuf.Empty",
                                             "google.protobuf.Duration"}));
    // Descriptors are used only to reach each type's file, whose name is the key for the stored
    // bytes.
    const google::protobuf::Descriptor* types[] = {google::protobuf::Any::descriptor(),
                                                   google::protobuf::Empty::descriptor(),
                                                   google::protobuf::Duration::descriptor()};
    for (const auto* type : types) {
        const auto& file = *type->file();
        SCOPED_TRACE(file.name());
        const auto stored = registry.FindFile(file.name());
        ASSERT_TRUE(stored.has_value());
        // The fixed part of a gzip header is ten bytes long; this must hold before bytes 0 to 8
        // are read below.
        ASSERT_GE(stored->size(), 10u);
        const auto& header = *stored;
        EXPECT_EQ(header[0], 0x1f);
        EXPECT_EQ(header[1], 0x8b);
        EXPECT_EQ(header[2], 8) << "deflate";
        EXPECT_EQ(header[3], 0) << "no flags: no file name";
        // The four bytes combined by OR give zero only when each of them is zero.
        EXPECT_EQ(header[4] | header[5] | header[6] | header[7], 0) << "modification time 0";
        EXPECT_EQ(header[8], 2) << "maximum compression";

        const auto content = platform::proto::GunzipForTests(*stored);
        ASSERT_TRUE(content.has_value());
        google::protobuf::FileDescriptorProto decoded;
        ASSERT_TRUE(decoded.ParseFromString(*content));
        google::protobuf::FileDescriptorProto expected;
        file.CopyTo(&expected);
        // CopyTo leaves JSON names out, so they are added in a second step; without it the
        // comparison would fail on every field.
        file.CopyJsonNameTo(&expected);
        EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(decoded, expected))
            << decoded.DebugString();
        // Stricter than the comparison above: the stored content must also match byte for byte,
        // field order and encoding included. The earlier check is the one that gives a readable
        // message when the content differs.
        EXPECT_EQ(*content, expected.SerializeAsString());
        EXPECT_FALSE(decoded.has_source_code_info());
    }
}

}  // namespace
