// The three schemas as registered and as stored: the registry's answers, the
// order of registration, and the content of each stored descriptor.
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/proto/tolm/schema.h"
#include "pkg/proto/tolmclient/schema.h"
#include "pkg/proto/tolminternal/schema.h"
#include "platform/proto/gunzip_for_tests.h"
#include "platform/proto/message.h"
#include "platform/proto/registry.h"

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptorProto;

// An expected RPC method. The input and output are fully qualified with a leading dot, the way a
// file descriptor writes type names. The flag covers both directions together, so a stream in one
// direction only cannot be expressed.
struct Method {
    std::string name, input, output;
    bool streamsBothWays = false;
};

// Methods are listed in file order, because the test compares them by position.
struct Service {
    std::string name;
    std::vector<Method> methods;
};

// One registration: a message type, or a map type with its key and value.
struct Registration {
    // Has no leading dot, unlike the type names of methods and fields, since it is compared with
    // the descriptor's full_name.
    std::string fullName;
    bool map = false;
    // Read only when map is true.
    FieldDescriptor::Type key{}, value{};
    // Stays null for maps whose values are not messages, which is also what message_type returns
    // for such a field, so a single comparison serves both kinds.
    const google::protobuf::Descriptor* valueMessage = nullptr;
};

// Leaves map false and the rest unset, so the entry is checked as an ordinary message.
Registration Type(std::string fullName) { return {std::move(fullName)}; }
// For maps from string to string.
Registration TextMap(std::string fullName) {
    return {std::move(fullName), true, FieldDescriptor::TYPE_STRING, FieldDescriptor::TYPE_STRING};
}
// For maps from string to a message. The hosts map, with its uint64 key, fits neither helper and
// is written out in the table.
Registration MessageMap(std::string fullName, const google::protobuf::Descriptor* value) {
    return {std::move(fullName), true, FieldDescriptor::TYPE_STRING, FieldDescriptor::TYPE_MESSAGE,
            value};
}

// The message and field are short names, looked up in the stored descriptor, while typeName is
// fully qualified with a leading dot.
struct FieldType {
    std::string message, field, typeName;
};

// The index counts top-level messages from zero. Map entry types are nested and do not count:
// ComponentAuth has index 8 although it is the eleventh type registered.
struct IndexProbe {
    const google::protobuf::Message* message;
    int index;
};

// All that the tests expect of one schema, together with the three functions under test. Each
// parameterized test reads the parts it needs, so a schema change has to be entered here once.
struct Schema {
    std::string fileName;
    // The size in bytes after decompression, not that of the stored compressed array.
    std::size_t descriptorSize;
    std::string package;
    // In the order of the file's import list, since the comparison is by position.
    std::vector<std::string> imports;
    // Top-level messages in file order; the indexes in probes are positions in this list.
    std::vector<std::string> messages;
    std::vector<Service> services;
    // In order of registration: each message followed directly by its own map entry types. This
    // order counts both for the schema's own test and for the start-up test, which joins the lists
    // of all schemas.
    std::vector<Registration> registrations;
    // A selection of fields, not a full list; chiefly ones where a short name such as State or
    // RetryPolicy could resolve to the wrong type.
    std::vector<FieldType> fieldTypes;
    // Messages that the file declares but that no method or message field in it refers to.
    std::vector<std::string> namedByNoFieldOrMethod;
    // The first and last messages of the file are among these, so an index that is off by one
    // shows at either end.
    std::vector<IndexProbe> probes;
    // A plain function pointer; the lambdas in the table capture nothing and so convert to it.
    void (*registerSchema)(platform::proto::Registry&);
    std::span<const std::uint8_t> (*compressedDescriptor)();
    platform::proto::DescriptorReference (*descriptor)(const google::protobuf::Message&);
};

// Names a case in the runner's report.
void PrintTo(const Schema& schema, std::ostream* out) { *out << schema.fileName; }

// The import paths serve twice: in the expected import lists and as keys for looking up the
// well-known files in the global registry.
const std::string kAny = "google/protobuf/any.proto";
const std::string kEmpty = "google/protobuf/empty.proto";
const std::string kDuration = "google/protobuf/duration.proto";

// In start-up order.
const std::vector<Schema>& Schemas() {
    // Built on the first call and kept for the rest of the process, so the references and string
    // views that tests take from it stay valid.
    static const std::vector<Schema> schemas = {
        {
            "tolminternal.proto",
            2529,
            "tolminternal",
            {kAny, kEmpty},
            {"LocalCallEnvelope", "CallActorEnvelope", "InvokeResponse", "Component",
             "ComponentMetadata", "ComponentSpec", "ComponentMetadataItem", "ComponentSecretKeyRef",
             "ComponentAuth", "SaveStateEnvelope", "KeyVal", "GetStateEnvelope", "PlacementOrder",
             "PlacementTables", "PlacementTable", "Host"},
            {{"TolmInternal",
              {{"CallActor", ".tolminternal.CallActorEnvelope", ".tolminternal.InvokeResponse"},
               {"CallLocal", ".tolminternal.LocalCallEnvelope", ".tolminternal.InvokeResponse"},
               {"UpdateComponent", ".tolminternal.Component", ".google.protobuf.Empty"}}},
             {"PlacementService",
              {{"ReportTolmStatus", ".tolminternal.Host", ".tolminternal.PlacementOrder", true}}}},
            {Type("tolminternal.LocalCallEnvelope"),
             TextMap("tolminternal.LocalCallEnvelope.MetadataEntry"),
             Type("tolminternal.CallActorEnvelope"),
             Type("tolminternal.InvokeResponse"),
             TextMap("tolminternal.InvokeResponse.MetadataEntry"),
             Type("tolminternal.Component"),
             Type("tolminternal.ComponentMetadata"),
             Type("tolminternal.ComponentSpec"),
             Type("tolminternal.ComponentMetadataItem"),
             Type("tolminternal.ComponentSecretKeyRef"),
             Type("tolminternal.ComponentAuth"),
             Type("tolminternal.SaveStateEnvelope"),
             Type("tolminternal.KeyVal"),
             Type("tolminternal.GetStateEnvelope"),
             Type("tolminternal.PlacementOrder"),
             Type("tolminternal.PlacementTables"),
             MessageMap("tolminternal.PlacementTables.EntriesEntry",
                        ::tolminternal::PlacementTable::descriptor()),
             Type("tolminternal.PlacementTable"),
             {"tolminternal.PlacementTable.HostsEntry", true, FieldDescriptor::TYPE_UINT64,
              FieldDescriptor::TYPE_STRING},
             MessageMap("tolminternal.PlacementTable.LoadMapEntry",
                        ::tolminternal::Host::descriptor()),
             Type("tolminternal.Host")},
            {{"Component", "metadata", ".tolminternal.ComponentMetadata"},
             {"ComponentSpec", "metadata", ".tolminternal.ComponentMetadataItem"},
             {"PlacementTables", "entries", ".tolminternal.PlacementTables.EntriesEntry"},
             {"PlacementTable", "hosts", ".tolminternal.PlacementTable.HostsEntry"},
             {"PlacementTable", "loadMap", ".tolminternal.PlacementTable.LoadMapEntry"},
             {"SaveStateEnvelope", "state", ".tolminternal.KeyVal"}},
            {".tolminternal.SaveStateEnvelope", ".tolminternal.GetStateEnvelope"},
            {{&::tolminternal::LocalCallEnvelope::default_instance(), 0},
             {&::tolminternal::ComponentAuth::default_instance(), 8},
             {&::tolminternal::KeyVal::default_instance(), 10},
             {&::tolminternal::Host::default_instance(), 15}},
            [](platform::proto::Registry& r) { runtime::tolminternal::RegisterSchema(r); },
            runtime::tolminternal::CompressedDescriptor,
            runtime::tolminternal::Descriptor,
        },
        {
            "tolm.proto",
            2729,
            "tolm",
            {kAny, kEmpty, kDuration},
            {"InvokeServiceResponseEnvelope", "DeleteStateEnvelope", "SaveStateEnvelope",
             "GetStateEnvelope", "GetStateResponseEnvelope", "InvokeBindingEnvelope",
             "InvokeServiceEnvelope", "PublishEventEnvelope", "State", "StateOptions",
             "RetryPolicy", "StateRequest", "StateRequestOptions", "StateRetryPolicy"},
            {{"Tolm",
              {{"PublishEvent", ".tolm.PublishEventEnvelope", ".google.protobuf.Empty"},
               {"InvokeService", ".tolm.InvokeServiceEnvelope",
                ".tolm.InvokeServiceResponseEnvelope"},
               {"InvokeBinding", ".tolm.InvokeBindingEnvelope", ".google.protobuf.Empty"},
               {"GetState", ".tolm.GetStateEnvelope", ".tolm.GetStateResponseEnvelope"},
               {"SaveState", ".tolm.SaveStateEnvelope", ".google.protobuf.Empty"},
               {"DeleteState", ".tolm.DeleteStateEnvelope", ".google.protobuf.Empty"}}}},
            {Type("tolm.InvokeServiceResponseEnvelope"),
             TextMap("tolm.InvokeServiceResponseEnvelope.MetadataEntry"),
             Type("tolm.DeleteStateEnvelope"), Type("tolm.SaveStateEnvelope"),
             Type("tolm.GetStateEnvelope"), Type("tolm.GetStateResponseEnvelope"),
             Type("tolm.InvokeBindingEnvelope"),
             TextMap("tolm.InvokeBindingEnvelope.MetadataEntry"),
             Type("tolm.InvokeServiceEnvelope"),
             TextMap("tolm.InvokeServiceEnvelope.MetadataEntry"), Type("tolm.PublishEventEnvelope"),
             Type("tolm.State"), TextMap("tolm.State.MetadataEntry"), Type("tolm.StateOptions"),
             Type("tolm.RetryPolicy"), Type("tolm.StateRequest"),
             TextMap("tolm.StateRequest.MetadataEntry"), Type("tolm.StateRequestOptions"),
             Type("tolm.StateRetryPolicy")},
            {{"DeleteStateEnvelope", "options", ".tolm.StateOptions"},
             {"State", "options", ".tolm.StateOptions"},
             {"StateOptions", "retryPolicy", ".tolm.RetryPolicy"},
             {"StateRequestOptions", "retryPolicy", ".tolm.StateRetryPolicy"},
             {"StateRequest", "options", ".tolm.StateRequestOptions"},
             {"RetryPolicy", "interval", ".google.protobuf.Duration"},
             {"State", "metadata", ".tolm.State.MetadataEntry"}},
            {".tolm.State"},
            {{&::tolm::InvokeServiceResponseEnvelope::default_instance(), 0},
             {&::tolm::State::default_instance(), 8},
             {&::tolm::StateRetryPolicy::default_instance(), 13}},
            [](platform::proto::Registry& r) { runtime::tolm::RegisterSchema(r); },
            runtime::tolm::CompressedDescriptor,
            runtime::tolm::Descriptor,
        },
        {
            "tolmclient.proto",
            2045,
            "tolmclient",
            {kAny, kEmpty, kDuration},
            {"CloudEventEnvelope", "BindingEventEnvelope", "BindingResponseEnvelope",
             "InvokeEnvelope", "GetTopicSubscriptionsEnvelope", "GetBindingsSubscriptionsEnvelope",
             "State", "StateOptions", "RetryPolicy"},
            {{"TolmClient",
              {{"OnInvoke", ".tolmclient.InvokeEnvelope", ".google.protobuf.Any"},
               {"GetTopicSubscriptions", ".google.protobuf.Empty",
                ".tolmclient.GetTopicSubscriptionsEnvelope"},
               {"GetBindingsSubscriptions", ".google.protobuf.Empty",
                ".tolmclient.GetBindingsSubscriptionsEnvelope"},
               {"OnBindingEvent", ".tolmclient.BindingEventEnvelope",
                ".tolmclient.BindingResponseEnvelope"},
               {"OnTopicEvent", ".tolmclient.CloudEventEnvelope", ".google.protobuf.Empty"}}}},
            {Type("tolmclient.CloudEventEnvelope"), Type("tolmclient.BindingEventEnvelope"),
             TextMap("tolmclient.BindingEventEnvelope.MetadataEntry"),
             Type("tolmclient.BindingResponseEnvelope"), Type("tolmclient.InvokeEnvelope"),
             TextMap("tolmclient.InvokeEnvelope.MetadataEntry"),
             Type("tolmclient.GetTopicSubscriptionsEnvelope"),
             Type("tolmclient.GetBindingsSubscriptionsEnvelope"), Type("tolmclient.State"),
             TextMap("tolmclient.State.MetadataEntry"), Type("tolmclient.StateOptions"),
             Type("tolmclient.RetryPolicy")},
            {{"BindingResponseEnvelope", "state", ".tolmclient.State"},
             {"State", "options", ".tolmclient.StateOptions"},
             {"StateOptions", "retryPolicy", ".tolmclient.RetryPolicy"},
             {"CloudEventEnvelope", "data", ".google.protobuf.Any"}},
            {},
            {{&::tolmclient::CloudEventEnvelope::default_instance(), 0},
             {&::tolmclient::State::default_instance(), 6},
             {&::tolmclient::RetryPolicy::default_instance(), 8}},
            [](platform::proto::Registry& r) { runtime::tolmclient::RegisterSchema(r); },
            runtime::tolmclient::CompressedDescriptor,
            runtime::tolmclient::Descriptor,
        },
    };
    return schemas;
}

// Decompresses and parses the stored bytes. On failure it records a non-fatal test failure and
// returns what it has, an empty descriptor if decompression failed, because the fatal assertions
// cannot be used in a function that returns a value. When given, content receives the decompressed
// bytes for checks on size and exact bytes.
FileDescriptorProto StoredDescriptor(const Schema& schema, std::string* content = nullptr) {
    FileDescriptorProto file;
    const auto decompressed = platform::proto::GunzipForTests(schema.compressedDescriptor());
    EXPECT_TRUE(decompressed.has_value());
    // Without this return the next line would dereference an empty optional.
    if (!decompressed) return file;
    EXPECT_TRUE(file.ParseFromString(*decompressed));
    if (content) *content = *decompressed;
    return file;
}

// Searches the top-level messages by short name and gives null if there is none. The pointer
// refers into file and is valid only while that object lives unchanged.
const google::protobuf::DescriptorProto* FindMessage(const FileDescriptorProto& file,
                                                     const std::string& name) {
    for (const auto& message : file.message_type()) {
        if (message.name() == name) return &message;
    }
    return nullptr;
}

// Each TEST_P below runs once per entry of Schemas.
class SchemaTest : public ::testing::TestWithParam<Schema> {};

// The package serves as the case name because test names may not contain a dot, which the file
// names do; packages must therefore stay distinct.
INSTANTIATE_TEST_SUITE_P(Schemas, SchemaTest, ::testing::ValuesIn(Schemas()),
                         [](const auto& info) { return info.param.package; });

TEST_P(SchemaTest, RegistersEachTypeThenItsMapEntriesThenTheFile) {
    const Schema& schema = GetParam();
    std::ostringstream report;
    platform::proto::Registry registry(report);
    schema.registerSchema(registry);

    std::vector<std::string_view> expectedNames;
    for (const auto& r : schema.registrations) expectedNames.push_back(r.fullName);
    EXPECT_EQ(registry.TypeNames(), expectedNames);
    for (const auto& expected : schema.registrations) {
        SCOPED_TRACE(expected.fullName);
        const auto* type = registry.FindType(expected.fullName);
        ASSERT_NE(type, nullptr);
        EXPECT_EQ(type->descriptor->full_name(), expected.fullName);
        ASSERT_EQ(type->IsMap(), expected.map);
        if (expected.map) {
            EXPECT_EQ(type->descriptor->map_key()->type(), expected.key);
            EXPECT_EQ(type->descriptor->map_value()->type(), expected.value);
            EXPECT_EQ(type->descriptor->map_value()->message_type(), expected.valueMessage);
        } else {
            EXPECT_EQ(type->prototype,
                      google::protobuf::MessageFactory::generated_factory()->GetPrototype(
                          type->descriptor));
        }
    }
    const auto file = registry.FindFile(schema.fileName);
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->data(), schema.compressedDescriptor().data());
    EXPECT_EQ(report.str(), "");
}

// Walks the parsed descriptor from the file level through services and methods to messages and
// fields, comparing it with the table and with rules that hold for all three schemas.
TEST_P(SchemaTest, StoredDescriptorHoldsTheSchema) {
    const Schema& schema = GetParam();
    std::string content;
    const FileDescriptorProto file = StoredDescriptor(schema, &content);

    EXPECT_EQ(content.size(), schema.descriptorSize);
    EXPECT_EQ(file.name(), schema.fileName);
    EXPECT_EQ(file.package(), schema.package);
    EXPECT_EQ(std::vector<std::string>(file.dependency().begin(), file.dependency().end()),
              schema.imports);
    EXPECT_EQ(file.syntax(), "proto3");
    EXPECT_FALSE(file.has_options());
    EXPECT_FALSE(file.has_source_code_info());
    EXPECT_EQ(file.enum_type_size(), 0);
    EXPECT_EQ(file.extension_size(), 0);

    std::vector<std::string> messages;
    for (const auto& message : file.message_type()) messages.push_back(message.name());
    EXPECT_EQ(messages, schema.messages);

    // Fatal on a mismatch, because the loop indexes the expected services by position; the method
    // count below is guarded the same way.
    ASSERT_EQ(file.service_size(), static_cast<int>(schema.services.size()));
    for (int s = 0; s < file.service_size(); ++s) {
        const auto& service = file.service(s);
        const auto& expected = schema.services[static_cast<std::size_t>(s)];
        SCOPED_TRACE(expected.name);
        EXPECT_EQ(service.name(), expected.name);
        ASSERT_EQ(service.method_size(), static_cast<int>(expected.methods.size()));
        for (int m = 0; m < service.method_size(); ++m) {
            const auto& method = service.method(m);
            const auto& want = expected.methods[static_cast<std::size_t>(m)];
            SCOPED_TRACE(want.name);
            EXPECT_EQ(method.name(), want.name);
            EXPECT_EQ(method.input_type(), want.input);
            EXPECT_EQ(method.output_type(), want.output);
            // The options are present but hold nothing. Presence alone adds bytes to the encoded
            // method, so a descriptor without the empty options would differ from the stored one.
            EXPECT_TRUE(method.has_options());
            EXPECT_EQ(method.options().ByteSizeLong(), 0u);
            // The has checks concern presence: a streaming flag is stored only when true. An
            // explicit false would mean the same but change the bytes. ReportTolmStatus is the one
            // method in the table with both flags set.
            EXPECT_EQ(method.has_client_streaming(), want.streamsBothWays);
            EXPECT_EQ(method.has_server_streaming(), want.streamsBothWays);
            EXPECT_EQ(method.client_streaming(), want.streamsBothWays);
            EXPECT_EQ(method.server_streaming(), want.streamsBothWays);
        }
    }

    // Every field carries its JSON name; every map entry only map_entry; every
    // type name stays in this package or the well-known types.
    std::vector<std::string> named;
    // Gathers the types that methods use first and adds those of message fields below, so the
    // checks on named see both.
    for (const auto& service : file.service()) {
        for (const auto& method : service.method()) {
            named.push_back(method.input_type());
            named.push_back(method.output_type());
        }
    }
    // The dots at both ends matter: ".tolm." matches ".tolm.State" but not ".tolmclient.State",
    // which a bare ".tolm" would let through.
    const std::string ownPrefix = "." + schema.package + ".";
    for (const auto& message : file.message_type()) {
        EXPECT_FALSE(message.has_options()) << message.name();
        for (const auto& entry : message.nested_type()) {
            EXPECT_TRUE(entry.options().map_entry()) << message.name() << "." << entry.name();
            // One boolean option takes two bytes: map_entry is field 7, so its tag is 38 in hex,
            // followed by the value 01. Any further option would make the size larger.
            EXPECT_EQ(entry.options().ByteSizeLong(), 2u) << "map_entry alone";
        }
        for (const auto& field : message.field()) {
            // Holds because the fields are already named in lower camel case, as with retryPolicy;
            // a name with underscores would get a different JSON name.
            EXPECT_EQ(field.json_name(), field.name());
            EXPECT_FALSE(field.has_options());
            // A proto3 optional field is stored with a oneof made just for it, so these two checks
            // together rule out both real oneofs and explicit presence.
            EXPECT_FALSE(field.has_oneof_index());
            EXPECT_FALSE(field.proto3_optional());
            // Scalar fields have no type name and are left out; message fields and maps have one.
            if (field.has_type_name()) named.push_back(field.type_name());
        }
    }
    for (const auto& name : named) {
        EXPECT_TRUE(name.starts_with(ownPrefix) || name.starts_with(".google.protobuf.")) << name;
    }
    for (const auto& unnamed : schema.namedByNoFieldOrMethod) {
        // Compares whole names, so ".tolm.StateOptions" does not count as a use of ".tolm.State".
        EXPECT_EQ(std::count(named.begin(), named.end(), unnamed), 0) << unnamed;
    }
    for (const auto& expected : schema.fieldTypes) {
        SCOPED_TRACE(expected.message + "." + expected.field);
        const auto* message = FindMessage(file, expected.message);
        ASSERT_NE(message, nullptr);
        const auto field = std::find_if(message->field().begin(), message->field().end(),
                                        [&](const auto& f) { return f.name() == expected.field; });
        // Must come before the iterator is used, as a field that was not found leaves it at the
        // end.
        ASSERT_NE(field, message->field().end());
        EXPECT_EQ(field->type_name(), expected.typeName);
    }
}

// The stored descriptor and the compiled message code come from the same schema.
TEST_P(SchemaTest, StoredDescriptorMatchesTheCompiledCode) {
    // Compares the stored bytes with a descriptor rebuilt from the generated code, so regenerating
    // one without the other fails here.
    const Schema& schema = GetParam();
    std::string content;
    const FileDescriptorProto stored = StoredDescriptor(schema, &content);
    const auto* compiled =
        google::protobuf::DescriptorPool::generated_pool()->FindFileByName(schema.fileName);
    ASSERT_NE(compiled, nullptr);
    FileDescriptorProto expected;
    // CopyTo leaves out the JSON names, while the stored descriptor has them on every field, so
    // the second call has to add them before the comparison.
    compiled->CopyTo(&expected);
    compiled->CopyJsonNameTo(&expected);
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(stored, expected));
    // Stricter than the comparison of messages above: the decompressed content must match byte for
    // byte. When only this check fails, the schemas agree and just their encoding differs.
    EXPECT_EQ(content, expected.SerializeAsString());
}

// Links three sources for each probe: the global registry, the stored array and the result of
// Descriptor.
TEST_P(SchemaTest, DescriptorGivesTheRegisteredBytesAndTheIndexInTheFile) {
    const Schema& schema = GetParam();
    const FileDescriptorProto file = StoredDescriptor(schema);
    // Needs a process whose start-up has run, since nothing in this test registers the file.
    const auto registered = platform::proto::GlobalRegistry().FindFile(schema.fileName);
    ASSERT_TRUE(registered.has_value());
    for (const auto& probe : schema.probes) {
        SCOPED_TRACE(probe.message->GetTypeName());
        const auto reference = schema.descriptor(*probe.message);
        // Together with the comparison to the stored array below, this shows one array behind all
        // three.
        EXPECT_EQ(reference.compressedFile.data(), registered->data());
        EXPECT_EQ(reference.compressedFile.size(), registered->size());
        EXPECT_EQ(reference.compressedFile.data(), schema.compressedDescriptor().data());
        ASSERT_EQ(reference.indexPath, std::vector<int>{probe.index});
        // Keeps the index within the file's messages before it is used to fetch one.
        ASSERT_LT(probe.index, file.message_type_size());
        // Confirms that the index leads back to the probed message, so a wrong number in the table
        // cannot pass just because Descriptor gives the same one.
        EXPECT_EQ(file.message_type(probe.index).name(), probe.message->GetDescriptor()->name());
    }
}

// Reads the global registry as start-up left it, so the result depends on nothing else in this
// process registering types.
TEST(StartUp, RegistersTheWellKnownTypesThenTheSchemasInOrder) {
    std::vector<std::string_view> expected = {"google.protobuf.Any", "google.protobuf.Empty",
                                              "google.protobuf.Duration"};
    // Appends the schemas in table order. The full list is 3 well-known types, then 21, 19 and 12
    // registrations, 55 names in all.
    for (const auto& schema : Schemas()) {
        for (const auto& r : schema.registrations) expected.push_back(r.fullName);
    }
    const auto& registry = platform::proto::GlobalRegistry();
    // An exact comparison: another type registered at start-up, or schemas registered in a
    // different order, fails here.
    EXPECT_EQ(registry.TypeNames(), expected);
    for (const auto& file : {kAny, kEmpty, kDuration}) {
        EXPECT_TRUE(registry.FindFile(file).has_value()) << file;
    }
    for (const auto& schema : Schemas()) {
        const auto file = registry.FindFile(schema.fileName);
        ASSERT_TRUE(file.has_value()) << schema.fileName;
        EXPECT_EQ(file->data(), schema.compressedDescriptor().data());
    }
}

// Types are found by full name, package included. If lookups used the short name alone, both
// halves of a pair would give the same type.
TEST(StartUp, SameShortNamesInTwoSchemasAreDistinctTypes) {
    const auto& registry = platform::proto::GlobalRegistry();
    const std::pair<std::string, std::string> pairs[] = {
        {"tolm.State", "tolmclient.State"},
        {"tolm.StateOptions", "tolmclient.StateOptions"},
        {"tolm.RetryPolicy", "tolmclient.RetryPolicy"},
        {"tolm.GetStateEnvelope", "tolminternal.GetStateEnvelope"},
        {"tolm.SaveStateEnvelope", "tolminternal.SaveStateEnvelope"},
    };
    // Both lookups must succeed before they are compared, since two null results could not be told
    // apart and must not be dereferenced.
    for (const auto& [first, second] : pairs) {
        SCOPED_TRACE(first + " / " + second);
        const auto* a = registry.FindType(first);
        const auto* b = registry.FindType(second);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_NE(a->descriptor, b->descriptor);
        EXPECT_NE(a->prototype, b->prototype);
    }
}

}  // namespace
