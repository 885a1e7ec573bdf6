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
    Writer(std::string& out, const Config& config) : out_(out), config_(config) {}

    void raw(char c) { out_.push_back(c); }
    void raw(std::string_view text) { out_.append(text); }

    // A text, quoted and escaped; invalid UTF-8 becomes U+FFFD.
    void text(std::string_view value);
    // Raw bytes as quoted standard base64.
    void bytes(std::string_view data);
    // A key that needs no escaping, with its colon.
    void plainKey(std::string_view key) {
        out_.push_back('"');
        out_.append(key);
        out_.append("\":", 2);
    }
    void key(std::string_view key, bool plain) {
        if (plain) {
            plainKey(key);
        } else {
            text(key);
            out_.push_back(':');
        }
    }
    void boolean(bool value) { value ? out_.append("true", 4) : out_.append("false", 5); }
    void null() { out_.append("null", 4); }
    void integer(std::int64_t value);
    void integer(std::uint64_t value);
    void number(double value);
    void value(const boost::json::value& value) { valueAt(value, 0); }

    bool failed() const { return error_.has_value(); }
    Error takeError() { return error_ ? Error::New(std::move(*error_)) : Error(); }

  private:
    void valueAt(const boost::json::value& value, std::size_t depth);
    void fail(std::string text) {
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
template <class T, class C, class A>
struct IsTextMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
inline constexpr bool isText =
    std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
    std::is_same_v<T, const char*> || std::is_same_v<T, char*>;

template <class T>
inline constexpr bool isInteger =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>;

// The empty values that omitEmpty leaves out. Records are never empty.
template <class T>
bool isEmpty(const T& value) {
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
void encode(Writer& w, const T& value);

template <class Record, class F>
void encodeField(Writer& w, const Record& record, const F& f, bool& first) {
    const auto& member = record.*(f.member);
    if constexpr (F::omitWhenEmpty) {
        if (isEmpty(member)) return;
    }
    if (!first) w.raw(',');
    first = false;
    w.key(f.key, f.plainKey);
    if constexpr (F::asBase64) {
        w.bytes(member);
    } else {
        encode(w, member);
    }
}

template <class T>
void encode(Writer& w, const T& value) {
    if constexpr (Record<T>) {
        static constexpr auto shape = jsonShape(Of<T>{});
        w.raw('{');
        bool first = true;
        std::apply([&](const auto&... f) { (encodeField(w, value, f, first), ...); }, shape);
        w.raw('}');
    } else if constexpr (isText<T>) {
        w.text(value);
    } else if constexpr (std::is_same_v<T, Bytes>) {
        w.bytes(value.data);
    } else if constexpr (std::is_same_v<T, bool>) {
        w.boolean(value);
    } else if constexpr (isInteger<T> && std::is_signed_v<T>) {
        w.integer(static_cast<std::int64_t>(value));
    } else if constexpr (isInteger<T>) {
        w.integer(static_cast<std::uint64_t>(value));
    } else if constexpr (std::is_floating_point_v<T>) {
        w.number(static_cast<double>(value));
    } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
        w.integer(static_cast<std::int64_t>(value.count()));
    } else if constexpr (std::is_same_v<T, boost::json::value>) {
        w.value(value);
    } else if constexpr (IsOptional<T>::value) {
        if (value) {
            encode(w, *value);
        } else {
            w.null();
        }
    } else if constexpr (IsVector<T>::value) {
        // An empty list counts as absent.
        if (value.empty()) {
            w.null();
            return;
        }
        w.raw('[');
        bool first = true;
        for (const auto& element : value) {
            if (!first) w.raw(',');
            first = false;
            encode(w, element);
        }
        w.raw(']');
    } else if constexpr (IsTextMap<T>::value) {
        // An empty map counts as absent. std::map keeps its keys in byte order,
        // which is also the sorted order.
        if (value.empty()) {
            w.null();
            return;
        }
        w.raw('{');
        bool first = true;
        for (const auto& [key, element] : value) {
            if (!first) w.raw(',');
            first = false;
            w.text(key);
            w.raw(':');
            encode(w, element);
        }
        w.raw('}');
    } else {
        static_assert(sizeof(T) == 0, "no JSON encoding for this type");
    }
}

}  // namespace platform::json::detail
