// How a record declares its JSON shape: one declaration beside the record, from
// which both encoding and decoding follow. The declaration is a function found
// by argument-dependent lookup, in the record's own namespace:
//
//     struct SetRequest {
//         std::string Key;
//         std::string ETag;
//         bool operator==(const SetRequest&) const = default;
//     };
//     constexpr auto jsonShape(platform::json::Of<SetRequest>) {
//         using namespace platform::json;
//         return fields(field("key", &SetRequest::Key),
//                       field("etag", &SetRequest::ETag, kOmitEmpty));
//     }
//
// Members are written in the order listed. `kOmitEmpty` leaves a member out when
// it is empty (empty text, zero number, false, empty map or list, null value);
// a nested record is never empty and is always written. `kAsBytes` marks a
// std::string member that holds raw bytes, written as standard base64 text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace platform::json {

// Names the record whose shape is asked for; carries no data.
template <class T>
struct Of {};

struct OmitEmpty {};
struct AsBytes {};

// Leave the member out of the output when it is empty.
inline constexpr OmitEmpty kOmitEmpty{};
// The std::string member holds raw bytes: base64 text in JSON.
inline constexpr AsBytes kAsBytes{};

// Raw bytes where the type itself must say so (a top-level value, an element of
// a list or a map); a record member uses `kAsBytes` on a std::string instead.
struct Bytes {
    std::string data;
    bool operator==(const Bytes&) const = default;
};

namespace detail {

// Whether a key can be written between quotes as it stands, in any configuration.
constexpr bool IsPlainKey(std::string_view key) {
    for (char c : key) {
        auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
            return false;
        }
    }
    return true;
}

}  // namespace detail

// One member of a record's shape.
template <class Record, class Member, bool OmitWhenEmpty, bool AsBase64>
struct Field {
    using RecordType = Record;
    using MemberType = Member;
    static constexpr bool kOmitWhenEmpty = OmitWhenEmpty;
    static constexpr bool kAsBase64 = AsBase64;

    std::string_view key;
    Member Record::*member;
    bool plainKey;
};

template <class Record, class Member, class... Options>
constexpr auto field(std::string_view key, Member Record::*member, Options...) {
    static_assert(((std::is_same_v<Options, OmitEmpty> || std::is_same_v<Options, AsBytes>)&&...),
                  "field options are kOmitEmpty and kAsBytes");
    constexpr bool kOmit = (std::is_same_v<Options, OmitEmpty> || ...);
    constexpr bool kBytes = (std::is_same_v<Options, AsBytes> || ...);
    static_assert(!kBytes || std::is_same_v<Member, std::string>,
                  "kAsBytes marks a std::string member holding raw bytes");
    return Field<Record, Member, kOmit, kBytes>{key, member, detail::IsPlainKey(key)};
}

template <class... Fields>
constexpr auto fields(Fields... members) {
    return std::tuple<Fields...>{members...};
}

// A type with a shape declaration.
template <class T>
concept Record = requires {
    jsonShape(Of<T>{});
};

}  // namespace platform::json
