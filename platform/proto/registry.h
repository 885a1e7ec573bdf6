// Process-wide registries of the schemas' message types and map entry types by
// full name, and of schema files by file name, each file held as its
// gzip-compressed descriptor. Entries are made at start-up, on the one thread
// that runs it before any other thread exists; afterwards the registries are
// only read, so they take no lock.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::proto {

// What a full name stands for: a message type, or a map type named after its
// entry message (whose map_key() and map_value() give the key and value types).
struct RegisteredType {
    const google::protobuf::Descriptor* descriptor = nullptr;
    // The message type's default instance; absent for a map type.
    const google::protobuf::Message* prototype = nullptr;

    bool IsMap() const noexcept { return prototype == nullptr; }
    bool operator==(const RegisteredType&) const = default;
};

class Registry {
  public:
    // Repeated registrations of a full name are reported on `report`.
    explicit Registry(std::ostream& report);

    // Registers a message type under its full name. A full name registered
    // before keeps its first type; the repeat is reported and ignored.
    void RegisterType(const google::protobuf::Message& prototype);

    // Registers a map type under the full name of its entry message, with the
    // same rule for repeats.
    void RegisterMapType(const google::protobuf::Descriptor& entry);

    // Registers a file's compressed descriptor; a file name registered again
    // takes the later bytes. The bytes are referred to, not copied, and must
    // live as long as the registry.
    void RegisterFile(std::string_view fileName, std::span<const std::uint8_t> compressed);

    // The type registered under `fullName`, or null.
    const RegisteredType* FindType(std::string_view fullName) const;

    // The compressed descriptor registered under `fileName`: the stored bytes themselves.
    std::optional<std::span<const std::uint8_t>> FindFile(std::string_view fileName) const;

    // The full names in the order they were first registered.
    const std::vector<std::string_view>& TypeNames() const noexcept { return typeNames_; }

  private:
    void Add(const google::protobuf::Descriptor& descriptor, RegisteredType type);

    std::ostream& report_;
    // Keys view the descriptors' own names, which live as long as their pool.
    std::map<std::string_view, RegisteredType> types_;
    std::vector<std::string_view> typeNames_;
    std::map<std::string, std::span<const std::uint8_t>, std::less<>> files_;
};

// The process's registry; repeats are reported on standard error.
Registry& GlobalRegistry();

// Registers one schema file: each of its top-level message types in declaration
// order, each followed by the entry types of its map fields in field order, and
// then the file under its name with `compressedDescriptor`.
void RegisterSchema(Registry& registry, const google::protobuf::FileDescriptor& file,
                    std::span<const std::uint8_t> compressedDescriptor);

// Registers the well-known types that the schemas import, each type and then
// its file: Any, Empty, Duration.
void RegisterWellKnownTypes(Registry& registry);

}  // namespace platform::proto
