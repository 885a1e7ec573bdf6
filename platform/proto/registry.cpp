#include "platform/proto/registry.h"

#include <google/protobuf/any.pb.h>
#include <google/protobuf/duration.pb.h>
#include <google/protobuf/empty.pb.h>

#include <iostream>

#include "platform/proto/well_known_descriptors.h"

namespace platform::proto {

Registry::Registry(std::ostream& report) : report_(report) {}

void Registry::RegisterType(const google::protobuf::Message& prototype) {
    const google::protobuf::Descriptor& descriptor = *prototype.GetDescriptor();
    Add(descriptor, {&descriptor, &prototype});
}

void Registry::RegisterMapType(const google::protobuf::Descriptor& entry) {
    Add(entry, {&entry, nullptr});
}

void Registry::Add(const google::protobuf::Descriptor& descriptor, RegisteredType type) {
    const std::string_view name = descriptor.full_name();
    if (!types_.try_emplace(name, type).second) {
        report_ << "duplicate proto type registered: " << name << '\n';
        return;
    }
    typeNames_.push_back(name);
}

void Registry::RegisterFile(std::string_view fileName, std::span<const std::uint8_t> compressed) {
    files_.insert_or_assign(std::string(fileName), compressed);
}

const RegisteredType* Registry::FindType(std::string_view fullName) const {
    // Map nodes do not move, so the returned pointer stays valid while further types are
    // registered.
    auto found = types_.find(fullName);
    return found == types_.end() ? nullptr : &found->second;
}

std::optional<std::span<const std::uint8_t>> Registry::FindFile(std::string_view fileName) const {
    auto found = files_.find(fileName);
    if (found == files_.end()) return std::nullopt;
    return found->second;
}

Registry& GlobalRegistry() {
    // Built on the first call, so code that runs during static initialization can already register
    // here.
    static Registry registry(std::cerr);
    return registry;
}

void RegisterSchema(Registry& registry, const google::protobuf::FileDescriptor& file,
                    std::span<const std::uint8_t> compressedDescriptor) {
    auto* factory = google::protobuf::MessageFactory::generated_factory();
    for (int m = 0; m < file.message_type_count(); ++m) {
        const google::protobuf::Descriptor& message = *file.message_type(m);
        // The generated factory knows only types compiled into the program, and its result is
        // dereferenced at once, so `file` must come from generated code.
        registry.RegisterType(*factory->GetPrototype(&message));
        for (int f = 0; f < message.field_count(); ++f) {
            const google::protobuf::FieldDescriptor& field = *message.field(f);
            if (field.is_map()) registry.RegisterMapType(*field.message_type());
        }
    }
    registry.RegisterFile(file.name(), compressedDescriptor);
}

void RegisterWellKnownTypes(Registry& registry) {
    RegisterSchema(registry, *google::protobuf::Any::descriptor()->file(),
                   AnyCompressedDescriptor());
    RegisterSchema(registry, *google::protobuf::Empty::descriptor()->file(),
                   EmptyCompressedDescriptor());
    RegisterSchema(registry, *google::protobuf::Duration::descriptor()->file(),
                   DurationCompressedDescriptor());
}

}  // namespace platform::proto
