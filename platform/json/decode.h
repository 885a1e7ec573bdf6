// Decoding of a parsed JSON document into values, driven by their types and by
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

namespace platform::json::detail {

// Where a value sits in the document, built on the stack while descending and
// rendered only when an error is reported.
struct Path {
    const Path* parent = nullptr;
    std::string_view key;
    std::size_t index = 0;
    bool isIndex = false;
};

// Renders a path as "$", "$[0].key", "$.metadata[\"a b\"]".
std::string renderPath(const Path* at);

// Keeps the first decoding error.
class Decoder {
  public:
    // A value of the wrong kind or out of range; always returns false.
    bool mismatch(const Path* at, std::string_view expected, const boost::json::value& found);
    bool invalidBase64(const Path* at);

    Error takeError() { return std::move(error_); }

  private:
    Error error_;
};

// Standard base64 with padding into raw bytes; false when `text` is not that.
bool decodeBase64(std::string_view text, std::string& out);

// Equality of keys without regard to ASCII case.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

template <class T>
bool decode(Decoder& d, const boost::json::value& in, T& out, const Path* at);

inline bool decodeBytes(Decoder& d, const boost::json::value& in, std::string& out,
                        const Path* at) {
    if (const auto* s = in.if_string()) {
        if (!decodeBase64(std::string_view(s->data(), s->size()), out)) {
            return d.invalidBase64(at);
        }
        return true;
    }
    if (in.is_null()) return true;
    return d.mismatch(at, "base64 text", in);
}

template <class F, class Record>
bool decodeField(Decoder& d, const boost::json::value& in, Record& record, const F& f,
                 const Path* at) {
    Path here{at, f.key};
    if constexpr (F::asBase64) {
        return decodeBytes(d, in, record.*(f.member), &here);
    } else {
        return decode(d, in, record.*(f.member), &here);
    }
}

template <class T>
constexpr std::string_view integerName() {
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
bool decodeInteger(Decoder& d, const boost::json::value& in, T& out, const Path* at) {
    using Limits = std::numeric_limits<T>;
    if (const auto* i = in.if_int64()) {
        if (std::in_range<T>(*i)) {
            out = static_cast<T>(*i);
            return true;
        }
    } else if (const auto* u = in.if_uint64()) {
        if (*u <= static_cast<std::uint64_t>(Limits::max())) {
            out = static_cast<T>(*u);
            return true;
        }
    } else if (in.is_null()) {
        return true;
    }
    return d.mismatch(at, integerName<T>(), in);
}

template <class T>
bool decode(Decoder& d, const boost::json::value& in, T& out, const Path* at) {
    if constexpr (Record<T>) {
        static constexpr auto shape = jsonShape(Of<T>{});
        const auto* object = in.if_object();
        if (!object) return in.is_null() || d.mismatch(at, "an object", in);
        for (const auto& member : *object) {
            const std::string_view key(member.key().data(), member.key().size());
            bool matched = false;
            bool ok = true;
            auto tryField = [&](const auto& f, auto sameKey) {
                if (matched || !sameKey(f.key, key)) return;
                matched = true;
                ok = decodeField(d, member.value(), out, f, at);
            };
            // An exact key first; otherwise the first key equal without regard to case.
            auto exact = [](std::string_view a, std::string_view b) { return a == b; };
            std::apply([&](const auto&... f) { (tryField(f, exact), ...); }, shape);
            if (!matched) {
                std::apply([&](const auto&... f) { (tryField(f, equalsIgnoringCase), ...); },
                           shape);
            }
            if (!ok) return false;
        }
        return true;
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (const auto* s = in.if_string()) {
            out.assign(s->data(), s->size());
            return true;
        }
        return in.is_null() || d.mismatch(at, "a string", in);
    } else if constexpr (std::is_same_v<T, Bytes>) {
        return decodeBytes(d, in, out.data, at);
    } else if constexpr (std::is_same_v<T, bool>) {
        if (const auto* b = in.if_bool()) {
            out = *b;
            return true;
        }
        return in.is_null() || d.mismatch(at, "a boolean", in);
    } else if constexpr (isInteger<T>) {
        return decodeInteger(d, in, out, at);
    } else if constexpr (std::is_floating_point_v<T>) {
        if (in.is_number()) {
            out = static_cast<T>(in.is_double()  ? in.get_double()
                                 : in.is_int64() ? static_cast<double>(in.get_int64())
                                                 : static_cast<double>(in.get_uint64()));
            return true;
        }
        return in.is_null() || d.mismatch(at, "a number", in);
    } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
        std::int64_t count = out.count();
        if (!decodeInteger(d, in, count, at)) return false;
        out = std::chrono::nanoseconds(count);
        return true;
    } else if constexpr (std::is_same_v<T, boost::json::value>) {
        // The document lives in the parser's scratch memory; the copy owns its own.
        out = boost::json::value(in, boost::json::storage_ptr());
        return true;
    } else if constexpr (IsOptional<T>::value) {
        if (in.is_null()) {
            out.reset();
            return true;
        }
        return decode(d, in, out.emplace(), at);
    } else if constexpr (IsVector<T>::value) {
        if (in.is_null()) {
            out.clear();
            return true;
        }
        const auto* array = in.if_array();
        if (!array) return d.mismatch(at, "an array", in);
        out.clear();
        out.reserve(array->size());
        std::size_t index = 0;
        for (const auto& element : *array) {
            Path here{at, {}, index++, true};
            if (!decode(d, element, out.emplace_back(), &here)) return false;
        }
        return true;
    } else if constexpr (IsTextMap<T>::value) {
        if (in.is_null()) {
            out.clear();
            return true;
        }
        const auto* object = in.if_object();
        if (!object) return d.mismatch(at, "an object", in);
        for (const auto& member : *object) {
            const std::string_view key(member.key().data(), member.key().size());
            Path here{at, key};
            typename T::mapped_type element{};
            if (!decode(d, member.value(), element, &here)) return false;
            out.insert_or_assign(std::string(key), std::move(element));
        }
        return true;
    } else {
        static_assert(sizeof(T) == 0, "no JSON decoding for this type");
    }
}

}  // namespace platform::json::detail
