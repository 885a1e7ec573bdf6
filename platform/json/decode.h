// Decoding of JSON text straight into values, without an intermediate
// document: the parser's events are routed to the destination through a small
// table of operations per destination type, generated from the types and from
// the records' shape declarations. Internal to the codec: use Codec::Unmarshal.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/error/error.h"
#include "platform/json/encode.h"
#include "platform/json/shape.h"
#include "platform/text/ascii.h"

namespace platform::json::detail {

// One scalar of the input, or null.
struct Scalar {
    enum class Kind { kNull, kBoolean, kInt64, kUint64, kNumber, kString };
    Kind kind = Kind::kNull;
    bool boolean = false;
    std::int64_t int64 = 0;
    std::uint64_t uint64 = 0;
    double number = 0;
    // The text of a string; a number as it was written.
    std::string_view text{};
};

enum class Outcome { kOk, kMismatch, kInvalidBase64 };

enum class Kind { kScalar, kRecord, kList, kMap, kValue, kOptional };

struct Ops;

// Where the next value of the input goes; no operations means it is skipped.
struct Slot {
    void* target = nullptr;
    const Ops* ops = nullptr;
};

// A record, list or map being filled.
struct Frame {
    void* target = nullptr;
    const Ops* ops = nullptr;
    std::size_t elements = 0;   // lists: elements begun so far
    std::string_view member{};  // records: declared key of the member being filled
    std::string key{};          // maps: key of the entry being filled
};

// What the decoder can do with a destination of one type.
struct Ops {
    Kind kind = Kind::kScalar;
    // What the destination takes, for error texts: "a string", "an array"...
    std::string_view expected;
    // A scalar or null arriving at the destination.
    Outcome (*scalar)(void* target, const Scalar& value) = nullptr;
    // Lists: start filling (drops what the list held).
    void (*begin)(void* target) = nullptr;
    // Records and maps: the destination of the member with this key.
    Slot (*member)(Frame& frame, std::string_view key) = nullptr;
    // Lists: the destination of the next element.
    Slot (*element)(Frame& frame) = nullptr;
    // Optionals: empty it, or engage it and give the destination inside.
    void (*reset)(void* target) = nullptr;
    Slot (*engage)(void* target) = nullptr;
};

// Parses `bytes` as exactly one JSON value into the destination `root`.
Error DecodeInto(std::string_view bytes, Slot root);

// Standard base64 with padding into raw bytes; false when `text` is not that.
bool DecodeBase64(std::string_view text, std::string& out);

template <class T>
const Ops* OpsFor();

template <class T>
constexpr std::string_view IntegerName() {
    if constexpr (std::is_signed_v<T>) {
        if constexpr (sizeof(T) == 8) return "a 64-bit integer";
        if constexpr (sizeof(T) == 4) return "a 32-bit integer";
        if constexpr (sizeof(T) == 2) return "a 16-bit integer";
        return "an 8-bit integer";
    } else {
        if constexpr (sizeof(T) == 8) return "an unsigned 64-bit integer";
        if constexpr (sizeof(T) == 4) return "an unsigned 32-bit integer";
        if constexpr (sizeof(T) == 2) return "an unsigned 16-bit integer";
        return "an unsigned 8-bit integer";
    }
}

template <class T>
Outcome IntegerInto(T& out, const Scalar& value) {
    switch (value.kind) {
        case Scalar::Kind::kNull:
            return Outcome::kOk;
        case Scalar::Kind::kInt64:
            if (!std::in_range<T>(value.int64)) return Outcome::kMismatch;
            out = static_cast<T>(value.int64);
            return Outcome::kOk;
        case Scalar::Kind::kUint64:
            if (!std::in_range<T>(value.uint64)) return Outcome::kMismatch;
            out = static_cast<T>(value.uint64);
            return Outcome::kOk;
        default:
            return Outcome::kMismatch;
    }
}

inline Outcome BytesInto(std::string& out, const Scalar& value) {
    if (value.kind == Scalar::Kind::kNull) return Outcome::kOk;
    if (value.kind != Scalar::Kind::kString) return Outcome::kMismatch;
    return DecodeBase64(value.text, out) ? Outcome::kOk : Outcome::kInvalidBase64;
}

// Raw bytes held in a std::string member marked kAsBytes.
inline constexpr Ops kBytesOps{
    .kind = Kind::kScalar,
    .expected = "base64 text",
    .scalar =
        [](void* target, const Scalar& value) {
            return BytesInto(*static_cast<std::string*>(target), value);
        },
};

template <class Record, class F>
bool MemberSlot(Frame& frame, const F& f, Slot& slot) {
    auto& record = *static_cast<Record*>(frame.target);
    frame.member = f.key;
    if constexpr (F::kAsBase64) {
        slot = {&(record.*(f.member)), &kBytesOps};
    } else {
        slot = {&(record.*(f.member)), OpsFor<typename F::MemberType>()};
    }
    return true;
}

template <class T>
Slot RecordMember(Frame& frame, std::string_view key) {
    static constexpr auto kShape = jsonShape(Of<T>{});
    Slot slot;
    // An exact key first; otherwise the first key equal without regard to case.
    bool found = std::apply(
        [&](const auto&... f) { return ((f.key == key && MemberSlot<T>(frame, f, slot)) || ...); },
        kShape);
    if (!found) {
        std::apply(
            [&](const auto&... f) {
                return ((text::EqualsIgnoreCase(f.key, key) && MemberSlot<T>(frame, f, slot)) ||
                        ...);
            },
            kShape);
    }
    return slot;
}

// A list or a map takes null, which empties it, and no other scalar.
template <class T>
Outcome EmptiedByNull(void* target, const Scalar& value) {
    if (value.kind != Scalar::Kind::kNull) return Outcome::kMismatch;
    static_cast<T*>(target)->clear();
    return Outcome::kOk;
}

template <class T>
constexpr Ops MakeOps() {
    if constexpr (Record<T>) {
        return {
            .kind = Kind::kRecord,
            .expected = "an object",
            .scalar =
                [](void*, const Scalar& value) {
                    return value.kind == Scalar::Kind::kNull ? Outcome::kOk : Outcome::kMismatch;
                },
            .member = &RecordMember<T>,
        };
    } else if constexpr (std::is_same_v<T, std::string>) {
        return {
            .kind = Kind::kScalar,
            .expected = "a string",
            .scalar =
                [](void* target, const Scalar& value) {
                    if (value.kind == Scalar::Kind::kString) {
                        static_cast<std::string*>(target)->assign(value.text);
                        return Outcome::kOk;
                    }
                    return value.kind == Scalar::Kind::kNull ? Outcome::kOk : Outcome::kMismatch;
                },
        };
    } else if constexpr (std::is_same_v<T, Bytes>) {
        return {
            .kind = Kind::kScalar,
            .expected = "base64 text",
            .scalar =
                [](void* target, const Scalar& value) {
                    return BytesInto(static_cast<Bytes*>(target)->data, value);
                },
        };
    } else if constexpr (std::is_same_v<T, bool>) {
        return {
            .kind = Kind::kScalar,
            .expected = "a boolean",
            .scalar =
                [](void* target, const Scalar& value) {
                    if (value.kind == Scalar::Kind::kBoolean) {
                        *static_cast<bool*>(target) = value.boolean;
                        return Outcome::kOk;
                    }
                    return value.kind == Scalar::Kind::kNull ? Outcome::kOk : Outcome::kMismatch;
                },
        };
    } else if constexpr (kIsInteger<T>) {
        return {
            .kind = Kind::kScalar,
            .expected = IntegerName<T>(),
            .scalar =
                [](void* target, const Scalar& value) {
                    return IntegerInto(*static_cast<T*>(target), value);
                },
        };
    } else if constexpr (std::is_floating_point_v<T>) {
        return {
            .kind = Kind::kScalar,
            .expected = "a number",
            .scalar =
                [](void* target, const Scalar& value) {
                    auto& out = *static_cast<T*>(target);
                    switch (value.kind) {
                        case Scalar::Kind::kNull:
                            return Outcome::kOk;
                        case Scalar::Kind::kInt64:
                            out = static_cast<T>(value.int64);
                            return Outcome::kOk;
                        case Scalar::Kind::kUint64:
                            out = static_cast<T>(value.uint64);
                            return Outcome::kOk;
                        case Scalar::Kind::kNumber:
                            out = static_cast<T>(value.number);
                            return Outcome::kOk;
                        default:
                            return Outcome::kMismatch;
                    }
                },
        };
    } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
        return {
            .kind = Kind::kScalar,
            .expected = "a 64-bit integer",
            .scalar =
                [](void* target, const Scalar& value) {
                    auto& out = *static_cast<std::chrono::nanoseconds*>(target);
                    std::int64_t count = out.count();
                    const Outcome outcome = IntegerInto(count, value);
                    out = std::chrono::nanoseconds(count);
                    return outcome;
                },
        };
    } else if constexpr (std::is_same_v<T, boost::json::value>) {
        return {.kind = Kind::kValue, .expected = "any JSON value"};
    } else if constexpr (IsOptional<T>::value) {
        return {
            .kind = Kind::kOptional,
            .expected = MakeOps<typename T::value_type>().expected,
            .reset = [](void* target) { static_cast<T*>(target)->reset(); },
            .engage = [](void* target) -> Slot {
                return {&static_cast<T*>(target)->emplace(), OpsFor<typename T::value_type>()};
            },
        };
    } else if constexpr (IsVector<T>::value) {
        return {
            .kind = Kind::kList,
            .expected = "an array",
            .scalar = &EmptiedByNull<T>,
            .begin = [](void* target) { static_cast<T*>(target)->clear(); },
            .element = [](Frame& frame) -> Slot {
                auto& list = *static_cast<T*>(frame.target);
                return {&list.emplace_back(), OpsFor<typename T::value_type>()};
            },
        };
    } else if constexpr (IsTextMap<T>::value) {
        return {
            .kind = Kind::kMap,
            .expected = "an object",
            .scalar = &EmptiedByNull<T>,
            .member = [](Frame& frame, std::string_view key) -> Slot {
                auto& map = *static_cast<T*>(frame.target);
                frame.key.assign(key);
                auto [entry, inserted] = map.try_emplace(frame.key);
                // A repeated key starts again from the zero value; the later one wins.
                if (!inserted) entry->second = typename T::mapped_type{};
                return {&entry->second, OpsFor<typename T::mapped_type>()};
            },
        };
    } else {
        static_assert(sizeof(T) == 0, "no JSON decoding for this type");
    }
}

template <class T>
inline constexpr Ops kOps = MakeOps<T>();

template <class T>
const Ops* OpsFor() {
    return &kOps<T>;
}

}  // namespace platform::json::detail
