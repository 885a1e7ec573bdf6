// Error values: how failures travel between layers. An Error is either absent
// (success) or carries a text; nothing is thrown across a layer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

class [[nodiscard]] Error {
  public:
    // No error.
    Error() = default;

    // An error carrying `text` (which may be empty: it is still an error).
    static Error New(std::string text) { return Error(std::move(text)); }

    // True when this holds an error.
    explicit operator bool() const noexcept { return text_.has_value(); }
    bool Ok() const noexcept { return !text_.has_value(); }

    // The error's text; the empty text when there is no error.
    const std::string& Text() const noexcept {
        static const std::string kEmpty;
        return text_ ? *text_ : kEmpty;
    }

    bool operator==(const Error&) const = default;

  private:
    explicit Error(std::string text) : text_(std::move(text)) {}
    std::optional<std::string> text_;
};

// A value together with an error: the value is meaningful only without an error.
template <class T>
struct [[nodiscard]] Result {
    T value{};
    Error error;

    bool operator==(const Result&) const = default;
};

}  // namespace platform
