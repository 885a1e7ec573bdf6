// Encoding of values to JSON text, driven by their types and by the records'
// shape declarations. Internal to the codec: use Codec::Marshal.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "platform/error/error.h"
#include "platform/json/config.h"
#include "platform/json/shape.h"

namespace platform::json::detail {

// The digits of \u escapes and the standard base64 alphabet, which the decoder
// reads back.
inline constexpr char kHex[] = "0123456789abcdef";
inline constexpr char kBase64[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Appends JSON text to a buffer under one configuration. The first failure is
// kept; whatever is written after it is discarded by the caller.
class Writer {
  public:
    // Both arguments are held by reference, so the buffer and the settings must outlive the
    // writer. Text goes after whatever the buffer already holds.
    Writer(std::string& out, const Config& config) : out_(out), config_(config) {}

    void Raw(char c) { out_.push_back(c); }
    void Raw(std::string_view text) { out_.append(text); }

    // A text, quoted and escaped; invalid UTF-8 becomes U+FFFD.
    void Text(std::string_view value);
    // Raw bytes as quoted standard base64.
    void Base64(std::string_view data);
    // A key that needs no escaping, with its colon.
    void PlainKey(std::string_view key) {
        out_.push_back('"');
        out_.append(key);
        out_.append("\":", 2);
    }
    void Key(std::string_view key, bool plain) {
        if (plain) {
            PlainKey(key);
        } else {
            Text(key);
            out_.push_back(':');
        }
    }
    void Boolean(bool value) { value ? out_.append("true", 4) : out_.append("false", 5); }
    void Null() { out_.append("null", 4); }
    void Integer(std::int64_t value);
    void Integer(std::uint64_t value);
    void Number(double value);
    void Value(const boost::json::value& value) { ValueAt(value, 0); }

    bool Failed() const { return error_.has_value(); }
    Error TakeError() { return error_ ? Error::New(std::move(*error_)) : Error(); }

  private:
    void ValueAt(const boost::json::value& value, std::size_t depth);
    void Fail(std::string text) {
        if (!error_) error_ = std::move(text);
    }

    std::string& out_;
    const Config& config_;
    std::optional<std::string> error_;
};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsTextMap : std::false_type {};
// Only maps keyed by std::string match. The comparator and allocator may be any, and encode()
// writes the entries in the map's own order.
template <class T, class C, class A>
struct IsTextMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
inline constexpr bool kIsText =
    std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
    std::is_same_v<T, const char*> || std::is_same_v<T, char*>;

template <class T>
inline constexpr bool kIsInteger =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>;

// The empty values that kOmitEmpty leaves out. Records are never empty.
template <class T>
bool IsEmpty(const T& value) {
    if constexpr (Record<T>) {
        return false;
    } else if constexpr (std::is_same_v<T, boost::json::value>) {
        return value.is_null();
    } else if constexpr (std::is_same_v<T, Bytes>) {
        return value.data.empty();
    } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
        return value.count() == 0;
    } else if constexpr (IsOptional<T>::value) {
        return !value.has_value();
    } else if constexpr (std::is_arithmetic_v<T>) {
        return value == T{};
    } else {
        return value.empty();
    }
}

template <class T>
void Encode(Writer& w, const T& value);

template <class Record, class F>
void EncodeField(Writer& w, const Record& record, const F& f, bool& first) {
    const auto& member = record.*(f.member);
    if constexpr (F::kOmitWhenEmpty) {
        if (IsEmpty(member)) return;
    }
    if (!first) w.Raw(',');
    first = false;
    w.Key(f.key, f.plainKey);
    if constexpr (F::kAsBase64) {
        w.Base64(member);
    } else {
        Encode(w, member);
    }
}

template <class T>
void Encode(Writer& w, const T& value) {
    if constexpr (Record<T>) {
        static constexpr auto kShape = jsonShape(Of<T>{});
        w.Raw('{');
        bool first = true;
        std::apply([&](const auto&... f) { (EncodeField(w, value, f, first), ...); }, kShape);
        w.Raw('}');
    } else if constexpr (kIsText<T>) {
        w.Text(value);
    } else if constexpr (std::is_same_v<T, Bytes>) {
        w.Base64(value.data);
    } else if constexpr (std::is_same_v<T, bool>) {
        w.Boolean(value);
    } else if constexpr (kIsInteger<T> && std::is_signed_v<T>) {
        w.Integer(static_cast<std::int64_t>(value));
    } else if constexpr (kIsInteger<T>) {
        w.Integer(static_cast<std::uint64_t>(value));
    } else if constexpr (std::is_floating_point_v<T>) {
        w.Number(static_cast<double>(value));
    } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
        w.Integer(static_cast<std::int64_t>(value.count()));
    } else if constexpr (std::is_same_v<T, boost::json::value>) {
        w.Value(value);
    } else if constexpr (IsOptional<T>::value) {
        if (value) {
            Encode(w, *value);
        } else {
            w.Null();
        }
    } else if constexpr (IsVector<T>::value) {
        // An empty list counts as absent.
        if (value.empty()) {
            w.Null();
            return;
        }
        w.Raw('[');
        bool first = true;
        for (const auto& element : value) {
            if (!first) w.Raw(',');
            first = false;
            Encode(w, element);
        }
        w.Raw(']');
    } else if constexpr (IsTextMap<T>::value) {
        // An empty map counts as absent. std::map keeps its keys in byte order,
        // which is also the sorted order.
        if (value.empty()) {
            w.Null();
            return;
        }
        w.Raw('{');
        bool first = true;
        for (const auto& [key, element] : value) {
            if (!first) w.Raw(',');
            first = false;
            w.Text(key);
            w.Raw(':');
            Encode(w, element);
        }
        w.Raw('}');
    } else {
        static_assert(sizeof(T) == 0, "no JSON encoding for this type");
    }
}

}  // namespace platform::json::detail
