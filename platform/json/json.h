// The JSON codec: values to JSON text and back, in the configuration it was
// made with. Two configurations are ready for use:
//   Strict(): object members in byte order of their keys, "<", ">" and "&"
//             written as \u003c, \u003e and \u0026, floats in their shortest
//             exact form;
//   Fast():   no HTML escaping, object members in their own order, floats with
//             at most six decimals.
// Both write no white space and no closing line break, and integers exactly.
//
// Types: records with a shape declaration (shape.h); std::string (text);
// Bytes; bool; integers; double; std::chrono::nanoseconds (an integer);
// boost::json::value (any JSON value; null is absent); std::optional (null
// when empty); std::vector and std::map<std::string, ...> of any of these (an
// empty one counts as absent and is written as null).
//
// Decoding is the same in every configuration. The whole input must be one
// JSON value. The destination is reset first and then filled; after an error
// it holds whatever could be decoded. Invalid JSON anywhere is reported before
// a value of the wrong kind, and of several wrong values the first. A member
// sets the field whose key equals it exactly, else the first whose key equals
// it without regard to ASCII case; a later member overwrites what an earlier
// one set; unknown members are ignored; null leaves a text, number, boolean or
// record as it is and empties a list, map, optional or JSON value. Into a
// boost::json::value, objects keep their input order and numbers are int64
// where they fit, else uint64 where they fit, else double (read exactly);
// NumbersAsDoubles turns them all into doubles.
//
// Nothing throws out of the codec; every failure comes back as an error value.
// The codecs are immutable and safe to use from any number of threads.
#pragma once

#include <boost/json/value.hpp>
#include <exception>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/json/config.h"
#include "platform/json/decode.h"
#include "platform/json/encode.h"
#include "platform/json/shape.h"

namespace platform::json {

namespace detail {

// A failure that escaped a platform library, as an error value.
Error Unexpected(const std::exception& e);

}  // namespace detail

class Codec {
  public:
    explicit constexpr Codec(Config config) : config_(config) {}

    const Config& Settings() const { return config_; }

    template <class T>
    Result<std::string> Marshal(const T& value) const {
        Result<std::string> result;
        try {
            result.value.reserve(128);
            detail::Writer w(result.value, config_);
            detail::Encode(w, value);
            if (w.Failed()) {
                result.value.clear();
                result.error = w.TakeError();
            }
        } catch (const std::exception& e) {
            result.value.clear();
            result.error = detail::Unexpected(e);
        }
        return result;
    }

    template <class T>
    Error Unmarshal(std::string_view bytes, T& out) const {
        try {
            out = T{};
            return detail::DecodeInto(bytes, {&out, detail::OpsFor<T>()});
        } catch (const std::exception& e) {
            return detail::Unexpected(e);
        }
    }

  private:
    Config config_;
};

const Codec& Strict();
const Codec& Fast();

// Turns every integer inside `value` into a double, the form of numbers that
// generic consumers of decoded JSON compare against.
void NumbersAsDoubles(boost::json::value& value);

}  // namespace platform::json
