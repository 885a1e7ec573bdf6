// Every field of the three schemas as registered: name, number, label and type
// of each, and no field more or less. The stored descriptor and the generated
// code come from one schema file and agree with each other whatever that file
// says, so this table is written from the schemas' documented field tables, not
// from the files: a field renumbered or retyped in a file shows up here alone.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/proto/gunzip_for_tests.h"
#include "platform/proto/registry.h"

namespace {

using google::protobuf::DescriptorProto;
using google::protobuf::FieldDescriptorProto;
using google::protobuf::FileDescriptorProto;

// One field: of a message, or of a map's entry message ("Owner.KeyEntry").
// The type is a scalar's name or a message's full name with its leading dot.
struct Field {
    std::string message, name;
    int number = 0;
    std::string label, type;
};

struct SchemaFields {
    std::string fileName;
    std::vector<Field> fields;
};

const std::string kAny = ".google.protobuf.Any";
const std::string kDuration = ".google.protobuf.Duration";

// The entry message of a map field: field 1 `key`, field 2 `value`.
void AddMapEntry(std::vector<Field>& fields, const std::string& entry, const std::string& key,
                 const std::string& value) {
    fields.push_back({entry, "key", 1, "optional", key});
    fields.push_back({entry, "value", 2, "optional", value});
}

SchemaFields Tolm() {
    std::vector<Field> fields = {
        {"InvokeServiceResponseEnvelope", "data", 1, "optional", kAny},
        {"InvokeServiceResponseEnvelope", "metadata", 2, "repeated",
         ".tolm.InvokeServiceResponseEnvelope.MetadataEntry"},
        {"DeleteStateEnvelope", "key", 1, "optional", "string"},
        {"DeleteStateEnvelope", "etag", 2, "optional", "string"},
        {"DeleteStateEnvelope", "options", 3, "optional", ".tolm.StateOptions"},
        {"SaveStateEnvelope", "requests", 1, "repeated", ".tolm.StateRequest"},
        {"GetStateEnvelope", "key", 1, "optional", "string"},
        {"GetStateEnvelope", "consistency", 2, "optional", "string"},
        {"GetStateResponseEnvelope", "data", 1, "optional", kAny},
        {"GetStateResponseEnvelope", "etag", 2, "optional", "string"},
        {"InvokeBindingEnvelope", "name", 1, "optional", "string"},
        {"InvokeBindingEnvelope", "data", 2, "optional", kAny},
        {"InvokeBindingEnvelope", "metadata", 3, "repeated",
         ".tolm.InvokeBindingEnvelope.MetadataEntry"},
        {"InvokeServiceEnvelope", "id", 1, "optional", "string"},
        {"InvokeServiceEnvelope", "method", 2, "optional", "string"},
        {"InvokeServiceEnvelope", "data", 3, "optional", kAny},
        {"InvokeServiceEnvelope", "metadata", 4, "repeated",
         ".tolm.InvokeServiceEnvelope.MetadataEntry"},
        {"PublishEventEnvelope", "topic", 1, "optional", "string"},
        {"PublishEventEnvelope", "data", 2, "optional", kAny},
        {"State", "key", 1, "optional", "string"},
        {"State", "value", 2, "optional", kAny},
        {"State", "etag", 3, "optional", "string"},
        {"State", "metadata", 4, "repeated", ".tolm.State.MetadataEntry"},
        {"State", "options", 5, "optional", ".tolm.StateOptions"},
        {"StateOptions", "concurrency", 1, "optional", "string"},
        {"StateOptions", "consistency", 2, "optional", "string"},
        {"StateOptions", "retryPolicy", 3, "optional", ".tolm.RetryPolicy"},
        {"RetryPolicy", "threshold", 1, "optional", "int32"},
        {"RetryPolicy", "pattern", 2, "optional", "string"},
        {"RetryPolicy", "interval", 3, "optional", kDuration},
        {"StateRequest", "key", 1, "optional", "string"},
        {"StateRequest", "value", 2, "optional", kAny},
        {"StateRequest", "etag", 3, "optional", "string"},
        {"StateRequest", "metadata", 4, "repeated", ".tolm.StateRequest.MetadataEntry"},
        {"StateRequest", "options", 5, "optional", ".tolm.StateRequestOptions"},
        {"StateRequestOptions", "concurrency", 1, "optional", "string"},
        {"StateRequestOptions", "consistency", 2, "optional", "string"},
        {"StateRequestOptions", "retryPolicy", 3, "optional", ".tolm.StateRetryPolicy"},
        {"StateRetryPolicy", "threshold", 1, "optional", "int32"},
        {"StateRetryPolicy", "pattern", 2, "optional", "string"},
        {"StateRetryPolicy", "interval", 3, "optional", kDuration},
    };
    for (const char* owner : {"InvokeServiceResponseEnvelope", "InvokeBindingEnvelope",
                              "InvokeServiceEnvelope", "State", "StateRequest"}) {
        AddMapEntry(fields, std::string(owner) + ".MetadataEntry", "string", "string");
    }
    return {"tolm.proto", std::move(fields)};
}

SchemaFields TolmClient() {
    std::vector<Field> fields = {
        {"CloudEventEnvelope", "id", 1, "optional", "string"},
        {"CloudEventEnvelope", "source", 2, "optional", "string"},
        {"CloudEventEnvelope", "type", 3, "optional", "string"},
        {"CloudEventEnvelope", "specVersion", 4, "optional", "string"},
        {"CloudEventEnvelope", "dataContentType", 5, "optional", "string"},
        {"CloudEventEnvelope", "topic", 6, "optional", "string"},
        {"CloudEventEnvelope", "data", 7, "optional", kAny},
        {"BindingEventEnvelope", "name", 1, "optional", "string"},
        {"BindingEventEnvelope", "data", 2, "optional", kAny},
        {"BindingEventEnvelope", "metadata", 3, "repeated",
         ".tolmclient.BindingEventEnvelope.MetadataEntry"},
        {"BindingResponseEnvelope", "data", 1, "optional", kAny},
        {"BindingResponseEnvelope", "to", 2, "repeated", "string"},
        {"BindingResponseEnvelope", "state", 3, "repeated", ".tolmclient.State"},
        {"BindingResponseEnvelope", "concurrency", 4, "optional", "string"},
        {"InvokeEnvelope", "method", 1, "optional", "string"},
        {"InvokeEnvelope", "data", 2, "optional", kAny},
        {"InvokeEnvelope", "metadata", 3, "repeated", ".tolmclient.InvokeEnvelope.MetadataEntry"},
        {"GetTopicSubscriptionsEnvelope", "topics", 1, "repeated", "string"},
        {"GetBindingsSubscriptionsEnvelope", "bindings", 1, "repeated", "string"},
        {"State", "key", 1, "optional", "string"},
        {"State", "value", 2, "optional", kAny},
        {"State", "etag", 3, "optional", "string"},
        {"State", "metadata", 4, "repeated", ".tolmclient.State.MetadataEntry"},
        {"State", "options", 5, "optional", ".tolmclient.StateOptions"},
        {"StateOptions", "concurrency", 1, "optional", "string"},
        {"StateOptions", "consistency", 2, "optional", "string"},
        {"StateOptions", "retryPolicy", 3, "optional", ".tolmclient.RetryPolicy"},
        {"RetryPolicy", "threshold", 1, "optional", "int32"},
        {"RetryPolicy", "pattern", 2, "optional", "string"},
        {"RetryPolicy", "interval", 3, "optional", kDuration},
    };
    for (const char* owner : {"BindingEventEnvelope", "InvokeEnvelope", "State"}) {
        AddMapEntry(fields, std::string(owner) + ".MetadataEntry", "string", "string");
    }
    return {"tolmclient.proto", std::move(fields)};
}

SchemaFields TolmInternal() {
    std::vector<Field> fields = {
        {"LocalCallEnvelope", "data", 1, "optional", kAny},
        {"LocalCallEnvelope", "method", 2, "optional", "string"},
        {"LocalCallEnvelope", "metadata", 3, "repeated",
         ".tolminternal.LocalCallEnvelope.MetadataEntry"},
        {"CallActorEnvelope", "actorID", 1, "optional", "string"},
        {"CallActorEnvelope", "actorType", 2, "optional", "string"},
        {"CallActorEnvelope", "method", 3, "optional", "string"},
        {"CallActorEnvelope", "data", 4, "optional", kAny},
        {"InvokeResponse", "data", 1, "optional", kAny},
        {"InvokeResponse", "metadata", 2, "repeated", ".tolminternal.InvokeResponse.MetadataEntry"},
        {"Component", "metadata", 1, "optional", ".tolminternal.ComponentMetadata"},
        {"Component", "spec", 2, "optional", ".tolminternal.ComponentSpec"},
        {"Component", "auth", 3, "optional", ".tolminternal.ComponentAuth"},
        {"ComponentMetadata", "name", 1, "optional", "string"},
        {"ComponentMetadata", "namespace", 2, "optional", "string"},
        {"ComponentSpec", "type", 1, "optional", "string"},
        {"ComponentSpec", "metadata", 2, "repeated", ".tolminternal.ComponentMetadataItem"},
        {"ComponentMetadataItem", "name", 1, "optional", "string"},
        {"ComponentMetadataItem", "value", 2, "optional", "string"},
        {"ComponentMetadataItem", "secretKeyRef", 3, "optional",
         ".tolminternal.ComponentSecretKeyRef"},
        {"ComponentSecretKeyRef", "name", 1, "optional", "string"},
        {"ComponentSecretKeyRef", "key", 2, "optional", "string"},
        {"ComponentAuth", "secretStore", 1, "optional", "string"},
        {"SaveStateEnvelope", "state", 1, "repeated", ".tolminternal.KeyVal"},
        {"KeyVal", "key", 1, "optional", "string"},
        {"KeyVal", "value", 2, "optional", kAny},
        {"GetStateEnvelope", "key", 1, "optional", "string"},
        {"PlacementOrder", "tables", 1, "optional", ".tolminternal.PlacementTables"},
        {"PlacementOrder", "operation", 2, "optional", "string"},
        {"PlacementTables", "entries", 1, "repeated", ".tolminternal.PlacementTables.EntriesEntry"},
        {"PlacementTables", "version", 2, "optional", "string"},
        {"PlacementTable", "hosts", 1, "repeated", ".tolminternal.PlacementTable.HostsEntry"},
        {"PlacementTable", "sortedSet", 2, "repeated", "uint64"},
        {"PlacementTable", "loadMap", 3, "repeated", ".tolminternal.PlacementTable.LoadMapEntry"},
        {"PlacementTable", "totalLoad", 4, "optional", "int64"},
        {"Host", "name", 1, "optional", "string"},
        {"Host", "port", 2, "optional", "int64"},
        {"Host", "load", 3, "optional", "int64"},
        {"Host", "entities", 4, "repeated", "string"},
    };
    AddMapEntry(fields, "LocalCallEnvelope.MetadataEntry", "string", "string");
    AddMapEntry(fields, "InvokeResponse.MetadataEntry", "string", "string");
    AddMapEntry(fields, "PlacementTables.EntriesEntry", "string", ".tolminternal.PlacementTable");
    AddMapEntry(fields, "PlacementTable.HostsEntry", "uint64", "string");
    AddMapEntry(fields, "PlacementTable.LoadMapEntry", "string", ".tolminternal.Host");
    return {"tolminternal.proto", std::move(fields)};
}

std::string LabelOf(const FieldDescriptorProto& field) {
    switch (field.label()) {
        case FieldDescriptorProto::LABEL_OPTIONAL:
            return "optional";
        case FieldDescriptorProto::LABEL_REPEATED:
            return "repeated";
        case FieldDescriptorProto::LABEL_REQUIRED:
            return "required";
    }
    return "label " + std::to_string(field.label());
}

std::string TypeOf(const FieldDescriptorProto& field) {
    if (field.type() == FieldDescriptorProto::TYPE_MESSAGE) return field.type_name();
    // The scalar types' names in the schema language.
    return google::protobuf::FieldDescriptor::TypeName(
        static_cast<google::protobuf::FieldDescriptor::Type>(field.type()));
}

// Every field of `message` and of its nested messages, by "Message.field".
void CollectFields(const DescriptorProto& message, const std::string& prefix,
                   std::map<std::string, Field>& out) {
    const std::string name = prefix + message.name();
    for (const FieldDescriptorProto& f : message.field()) {
        out[name + "." + f.name()] = {name, f.name(), f.number(), LabelOf(f), TypeOf(f)};
    }
    for (const DescriptorProto& nested : message.nested_type()) {
        CollectFields(nested, name + ".", out);
    }
}

// The registered descriptor of `fileName`, as the file registry hands it out.
FileDescriptorProto Registered(const std::string& fileName) {
    FileDescriptorProto file;
    const auto compressed = platform::proto::GlobalRegistry().FindFile(fileName);
    EXPECT_TRUE(compressed.has_value()) << fileName << " is not registered";
    if (!compressed) return file;
    const auto content = platform::proto::GunzipForTests(*compressed);
    EXPECT_TRUE(content.has_value()) << fileName << ": the registered bytes are no gzip stream";
    if (content) {
        EXPECT_TRUE(file.ParseFromString(*content)) << fileName;
    }
    return file;
}

// The descriptor the generated message code carries, for the same file.
FileDescriptorProto Compiled(const std::string& fileName) {
    FileDescriptorProto file;
    const auto* compiled =
        google::protobuf::DescriptorPool::generated_pool()->FindFileByName(fileName);
    EXPECT_NE(compiled, nullptr) << fileName << " has no generated code";
    if (compiled != nullptr) compiled->CopyTo(&file);
    return file;
}

// Each failure names the file, the descriptor and the field.
void ExpectFields(const SchemaFields& schema, const std::string& source,
                  const FileDescriptorProto& file) {
    std::map<std::string, Field> actual;
    for (const DescriptorProto& message : file.message_type()) CollectFields(message, "", actual);
    const std::string where = schema.fileName + " (" + source + "): ";
    for (const Field& want : schema.fields) {
        const std::string key = want.message + "." + want.name;
        const auto found = actual.find(key);
        if (found == actual.end()) {
            ADD_FAILURE() << where << key << " is missing";
            continue;
        }
        const Field& got = found->second;
        EXPECT_EQ(got.number, want.number) << where << key << ": number";
        EXPECT_EQ(got.label, want.label) << where << key << ": label";
        EXPECT_EQ(got.type, want.type) << where << key << ": type";
        actual.erase(found);
    }
    for (const auto& [key, extra] : actual) {
        ADD_FAILURE() << where << key << " (number " << extra.number << ") is not in the schema";
    }
}

TEST(SchemaFields, EveryFieldHasItsNameNumberLabelAndTypeAndNoneIsMissingOrExtra) {
    for (const SchemaFields& schema : {Tolm(), TolmClient(), TolmInternal()}) {
        ExpectFields(schema, "registered", Registered(schema.fileName));
        ExpectFields(schema, "generated code", Compiled(schema.fileName));
    }
}

}  // namespace
