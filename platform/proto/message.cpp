#include "platform/proto/message.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/unknown_field_set.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>

namespace platform::proto {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using google::protobuf::UnknownFieldSet;

void AppendQuoted(std::string& out, std::string_view bytes) {
    out += '"';
    for (const char c : bytes) {
        switch (c) {
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                if (c >= 0x20 && c < 0x7f) {
                    out += c;
                } else {
                    char escaped[5];
                    std::snprintf(escaped, sizeof escaped, "\\%03o",
                                  static_cast<unsigned>(static_cast<unsigned char>(c)));
                    out += escaped;
                }
        }
    }
    out += '"';
}

template <class Number>
void AppendInteger(std::string& out, Number value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

// Shortest digits that read back as the same value; exponent form below 1e-4
// and from 1e6 up, as in "1e+06".
template <class Float>
void AppendFloat(std::string& out, Float value) {
    if (std::isnan(value)) {
        out += "nan";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-inf" : "inf";
        return;
    }
    char text[64];
    auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific);
    const std::string_view scientific(text, result.ptr);
    int exponent = 0;
    const auto e = scientific.find('e');
    const char* exponentText = scientific.data() + e + 1;
    if (*exponentText == '+') ++exponentText;
    std::from_chars(exponentText, scientific.data() + scientific.size(), exponent);
    if (exponent >= -4 && exponent < 6) {
        result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
    }
    out.append(text, result.ptr);
}

class TextWriter {
    // Negative, so it cannot be mistaken for a list index.
    static constexpr int kSingular = -1;

  public:
    explicit TextWriter(std::string& out) : out_(out) {}

    void WriteMessage(const Message& message) {
        const Reflection& reflection = *message.GetReflection();
        std::vector<const FieldDescriptor*> fields;
        reflection.ListFields(message, &fields);  // set fields, by number
        for (const FieldDescriptor* field : fields) {
            if (field->is_map()) {
                WriteMapField(message, *field);
            } else if (field->is_repeated()) {
                const int size = reflection.FieldSize(message, field);
                for (int i = 0; i < size; ++i) {
                    WriteName(*field);
                    WriteValue(message, *field, i);
                    out_ += ' ';
                }
            } else {
                WriteName(*field);
                WriteValue(message, *field, kSingular);
                out_ += ' ';
            }
        }
        WriteUnknown(reflection.GetUnknownFields(message));
    }

  private:
    void WriteName(const FieldDescriptor& field) {
        out_ += field.name();
        out_ += ':';
    }

    void WriteNested(const Message& message) {
        out_ += '<';
        WriteMessage(message);
        out_ += '>';
    }

    // One value of `field`: its own for kSingular, else the list's element at `index`.
    void WriteValue(const Message& message, const FieldDescriptor& field, int index) {
        const Reflection& r = *message.GetReflection();
        const FieldDescriptor* f = &field;
        const bool one = index == kSingular;
        std::string scratch;
        switch (field.cpp_type()) {
            case FieldDescriptor::CPPTYPE_INT32:
                AppendInteger(out_,
                              one ? r.GetInt32(message, f) : r.GetRepeatedInt32(message, f, index));
                break;
            case FieldDescriptor::CPPTYPE_INT64:
                AppendInteger(out_,
                              one ? r.GetInt64(message, f) : r.GetRepeatedInt64(message, f, index));
                break;
            case FieldDescriptor::CPPTYPE_UINT32:
                AppendInteger(
                    out_, one ? r.GetUInt32(message, f) : r.GetRepeatedUInt32(message, f, index));
                break;
            case FieldDescriptor::CPPTYPE_UINT64:
                AppendInteger(
                    out_, one ? r.GetUInt64(message, f) : r.GetRepeatedUInt64(message, f, index));
                break;
            case FieldDescriptor::CPPTYPE_DOUBLE:
                AppendFloat(out_,
                            one ? r.GetDouble(message, f) : r.GetRepeatedDouble(message, f, index));
                break;
            case FieldDescriptor::CPPTYPE_FLOAT:
                AppendFloat(out_,
                            one ? r.GetFloat(message, f) : r.GetRepeatedFloat(message, f, index));
                break;
            case FieldDescriptor::CPPTYPE_BOOL:
                out_ += (one ? r.GetBool(message, f) : r.GetRepeatedBool(message, f, index))
                            ? "true"
                            : "false";
                break;
            case FieldDescriptor::CPPTYPE_ENUM:
                WriteEnumValue(field, one ? r.GetEnumValue(message, f)
                                          : r.GetRepeatedEnumValue(message, f, index));
                break;
            case FieldDescriptor::CPPTYPE_STRING:
                AppendQuoted(out_, one ? r.GetStringReference(message, f, &scratch)
                                       : r.GetRepeatedStringReference(message, f, index, &scratch));
                break;
            case FieldDescriptor::CPPTYPE_MESSAGE:
                WriteNested(one ? r.GetMessage(message, f)
                                : r.GetRepeatedMessage(message, f, index));
                break;
        }
    }

    void WriteEnumValue(const FieldDescriptor& field, int number) {
        if (const auto* value = field.enum_type()->FindValueByNumber(number)) {
            out_ += value->name();
        } else {
            AppendInteger(out_, number);
        }
    }

    // Map entries in ascending key order, each with its key and its value even
    // where they hold zero values.
    void WriteMapField(const Message& message, const FieldDescriptor& field) {
        const Reflection& reflection = *message.GetReflection();
        const int size = reflection.FieldSize(message, &field);
        std::vector<const Message*> entries;
        entries.reserve(static_cast<std::size_t>(size));
        for (int i = 0; i < size; ++i) {
            entries.push_back(&reflection.GetRepeatedMessage(message, &field, i));
        }
        const FieldDescriptor& keyField = *field.message_type()->map_key();
        const FieldDescriptor& valueField = *field.message_type()->map_value();
        std::sort(entries.begin(), entries.end(), [&keyField](const Message* a, const Message* b) {
            return KeyLess(*a, *b, keyField);
        });
        for (const Message* entry : entries) {
            WriteName(field);
            out_ += "<key:";
            WriteValue(*entry, keyField, kSingular);
            out_ += " value:";
            WriteValue(*entry, valueField, kSingular);
            out_ += " > ";
        }
    }

    static bool KeyLess(const Message& a, const Message& b, const FieldDescriptor& key) {
        const Reflection& r = *a.GetReflection();
        switch (key.cpp_type()) {
            case FieldDescriptor::CPPTYPE_INT32:
                return r.GetInt32(a, &key) < r.GetInt32(b, &key);
            case FieldDescriptor::CPPTYPE_INT64:
                return r.GetInt64(a, &key) < r.GetInt64(b, &key);
            case FieldDescriptor::CPPTYPE_UINT32:
                return r.GetUInt32(a, &key) < r.GetUInt32(b, &key);
            case FieldDescriptor::CPPTYPE_UINT64:
                return r.GetUInt64(a, &key) < r.GetUInt64(b, &key);
            case FieldDescriptor::CPPTYPE_BOOL:
                return r.GetBool(a, &key) < r.GetBool(b, &key);
            case FieldDescriptor::CPPTYPE_STRING: {
                std::string scratchA, scratchB;
                return r.GetStringReference(a, &key, &scratchA) <
                       r.GetStringReference(b, &key, &scratchB);
            }
            default:
                return false;  // no other key types exist
        }
    }

    void WriteUnknown(const UnknownFieldSet& fields) {
        for (int i = 0; i < fields.field_count(); ++i) {
            const auto& field = fields.field(i);
            AppendInteger(out_, field.number());
            switch (field.type()) {
                case google::protobuf::UnknownField::TYPE_VARINT:
                    out_ += ':';
                    AppendInteger(out_, field.varint());
                    break;
                case google::protobuf::UnknownField::TYPE_FIXED32:
                    out_ += ':';
                    AppendInteger(out_, field.fixed32());
                    break;
                case google::protobuf::UnknownField::TYPE_FIXED64:
                    out_ += ':';
                    AppendInteger(out_, field.fixed64());
                    break;
                case google::protobuf::UnknownField::TYPE_LENGTH_DELIMITED:
                    out_ += ':';
                    AppendQuoted(out_, field.length_delimited());
                    break;
                case google::protobuf::UnknownField::TYPE_GROUP:
                    out_ += " { ";
                    WriteUnknown(field.group());
                    out_ += '}';
                    break;
            }
            out_ += ' ';
        }
    }

    std::string& out_;
};

}  // namespace

std::string String(const Message& message) {
    std::string out;
    TextWriter(out).WriteMessage(message);
    return out;
}

std::string String(const Message* message) {
    return message == nullptr ? std::string("<nil>") : String(*message);
}

// Builds the path of indexes that leads from the file to the message's type. The second type
// nested in the file's first message has the path 0, 1.
DescriptorReference Descriptor(const Message& message, const google::protobuf::FileDescriptor& file,
                               std::span<const std::uint8_t> compressedFile) {
    const google::protobuf::Descriptor* descriptor = message.GetDescriptor();
    DescriptorReference reference;
    // Files are compared by address, so `file` must be the very descriptor object the message's
    // type belongs to. Otherwise the reference is returned with neither member filled in.
    if (descriptor->file() != &file) return reference;
    reference.compressedFile = compressedFile;
    for (const auto* d = descriptor; d != nullptr; d = d->containing_type()) {
        reference.indexPath.push_back(d->index());
    }
    // The walk above goes from the type outwards, while the path is read from the outermost type
    // inwards.
    std::reverse(reference.indexPath.begin(), reference.indexPath.end());
    return reference;
}

}  // namespace platform::proto
