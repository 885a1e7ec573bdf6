#include "platform/json/json.h"

#include <vector>

namespace platform::json {

namespace detail {

Error Unexpected(const std::exception& e) {
    return Error::New(std::string("JSON codec failure: ") + e.what());
}

}  // namespace detail

const Codec& Strict() {
    static const Codec codec(
        Config{.escapeHTML = true, .sortKeys = true, .floats = FloatFormat::kShortest});
    return codec;
}

const Codec& Fast() {
    static const Codec codec(
        Config{.escapeHTML = false, .sortKeys = false, .floats = FloatFormat::kSixDecimals});
    return codec;
}

void NumbersAsDoubles(boost::json::value& value) {
    // Iterative, so that no nesting can exhaust the stack.
    std::vector<boost::json::value*> pending{&value};
    while (!pending.empty()) {
        // The pointers on the list stay valid because containers are never resized here; only
        // numbers are overwritten, after being taken off the list. Integers beyond 2^53 may be
        // rounded: 9007199254740993 becomes 9007199254740992.
        boost::json::value* v = pending.back();
        pending.pop_back();
        switch (v->kind()) {
            case boost::json::kind::int64:
                *v = static_cast<double>(v->get_int64());
                break;
            case boost::json::kind::uint64:
                *v = static_cast<double>(v->get_uint64());
                break;
            case boost::json::kind::array:
                for (auto& element : v->get_array()) pending.push_back(&element);
                break;
            case boost::json::kind::object:
                for (auto& kv : v->get_object()) pending.push_back(&kv.value());
                break;
            default:
                break;
        }
    }
}

}  // namespace platform::json
