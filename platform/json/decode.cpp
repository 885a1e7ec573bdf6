// The event decoder: the parser's events routed straight into their
// destinations, with the error texts that say where the input went wrong.
#include "platform/json/decode.h"

#include <algorithm>
#include <array>
#include <boost/container/small_vector.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <cmath>
#include <system_error>

namespace platform::json::detail {

namespace {

constexpr std::array<signed char, 256> Base64Table() {
    std::array<signed char, 256> table{};
    for (auto& v : table) v = -1;
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(kBase64[i])] = static_cast<signed char>(i);
    return table;
}

constexpr auto kBase64Values = Base64Table();

}  // namespace

bool DecodeBase64(std::string_view text, std::string& out) {
    if (text.size() % 4 != 0) return false;
    out.clear();
    if (text.empty()) return true;
    std::size_t padding = 0;
    if (text.back() == '=') {
        ++padding;
        if (text[text.size() - 2] == '=') ++padding;
    }
    out.resize(text.size() / 4 * 3 - padding);
    std::size_t o = 0;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        for (int k = 0; k < 4; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            if (last && c == '=' && k >= 4 - static_cast<int>(padding)) {
                v[k] = 0;
                continue;
            }
            v[k] = kBase64Values[c];
            if (v[k] < 0) return false;
        }
        const unsigned bits = (static_cast<unsigned>(v[0]) << 18) |
                              (static_cast<unsigned>(v[1]) << 12) |
                              (static_cast<unsigned>(v[2]) << 6) | static_cast<unsigned>(v[3]);
        const std::size_t n = last ? 3 - padding : 3;
        // The bits the padding stands for must be zero, so one text means one byte sequence.
        if (last && padding > 0 && (bits & ((1u << (8 * padding)) - 1)) != 0) return false;
        for (std::size_t k = 0; k < n; ++k)
            out[o++] = static_cast<char>((bits >> (16 - 8 * k)) & 0xFF);
    }
    return true;
}

namespace {

using boost::system::error_code;

// Appends a key of a path: ".key" for plain names, ["key"] for any other.
void AppendPathKey(std::string& path, std::string_view key) {
    const bool plain = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_';
    });
    if (plain) {
        path += '.';
        path += key;
        return;
    }
    const Config quoted;
    path += '[';
    Writer(path, quoted).Text(key);
    path += ']';
}

// Receives the parser's events and routes each value to its destination:
// records, lists and maps get a frame while they are filled; a JSON value
// destination collects its events on a value stack; an unknown member, or a
// value of the wrong kind, is skipped. Parsing goes on after a wrong kind, so
// that invalid JSON further on is still reported in its place.
class EventDecoder {
  public:
    static constexpr std::size_t max_object_size = boost::json::object::max_size();
    static constexpr std::size_t max_array_size = boost::json::array::max_size();
    static constexpr std::size_t max_key_size = boost::json::string::max_size();
    static constexpr std::size_t max_string_size = boost::json::string::max_size();

    EventDecoder(Slot root, unsigned char* scratch, std::size_t size)
        : root_(root), values_(boost::json::storage_ptr(), scratch, size) {}

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    bool on_comment_part(boost::json::string_view, error_code&) { return true; }
    bool on_comment(boost::json::string_view, error_code&) { return true; }

    bool on_object_begin(error_code&) { return BeginContainer(Kind::kMap, "an object"); }
    bool on_object_end(std::size_t n, error_code&) {
        EndContainer(Kind::kMap, n);
        return true;
    }
    bool on_array_begin(error_code&) { return BeginContainer(Kind::kList, "an array"); }
    bool on_array_end(std::size_t n, error_code&) {
        EndContainer(Kind::kList, n);
        return true;
    }

    bool on_key_part(boost::json::string_view s, std::size_t, error_code&) {
        TextPart(s);
        return true;
    }
    bool on_key(boost::json::string_view s, std::size_t, error_code&) {
        if (skipDepth_ > 0) return true;
        if (valueDepth_ > 0) {
            values_.push_key(s);
            return true;
        }
        Frame& frame = frames_.back();
        pending_ = frame.ops->member(frame, Whole(pieces_, s));
        pieces_.clear();
        return true;
    }

    bool on_string_part(boost::json::string_view s, std::size_t, error_code&) {
        TextPart(s);
        return true;
    }
    bool on_string(boost::json::string_view s, std::size_t, error_code&) {
        if (skipDepth_ > 0) return true;
        if (valueDepth_ > 0) {
            values_.push_string(s);
            return true;
        }
        RouteScalar({.kind = Scalar::Kind::kString, .text = Whole(pieces_, s)});
        pieces_.clear();
        return true;
    }

    bool on_number_part(boost::json::string_view s, error_code&) {
        number_.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t i, boost::json::string_view s, error_code&) {
        Scalar value{.kind = Scalar::Kind::kInt64, .int64 = i, .text = Whole(number_, s)};
        if (valueDepth_ > 0) values_.push_int64(i);
        RouteScalar(value);
        number_.clear();
        return true;
    }
    bool on_uint64(std::uint64_t u, boost::json::string_view s, error_code&) {
        Scalar value{.kind = Scalar::Kind::kUint64, .uint64 = u, .text = Whole(number_, s)};
        if (valueDepth_ > 0) values_.push_uint64(u);
        RouteScalar(value);
        number_.clear();
        return true;
    }
    bool on_double(double approximate, boost::json::string_view s, error_code& ec) {
        // The library's own reading may be off in the last digit: read the text exactly.
        const std::string_view text = Whole(number_, s);
        double exact = approximate;
        const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), exact);
        (void)end;
        if (err == std::errc::result_out_of_range) {
            if (std::isinf(approximate)) {
                outOfRange_ = true;
                ec = boost::json::error::exception;
                return false;
            }
            // Too small for a double: rounds to zero.
            exact = text.front() == '-' ? -0.0 : 0.0;
        } else if (err != std::errc()) {
            exact = approximate;
        }
        if (valueDepth_ > 0) values_.push_double(exact);
        RouteScalar({.kind = Scalar::Kind::kNumber, .number = exact, .text = text});
        number_.clear();
        return true;
    }
    bool on_bool(bool b, error_code&) {
        if (valueDepth_ > 0) values_.push_bool(b);
        RouteScalar({.kind = Scalar::Kind::kBoolean, .boolean = b});
        return true;
    }
    bool on_null(error_code&) {
        if (valueDepth_ > 0) values_.push_null();
        RouteScalar({.kind = Scalar::Kind::kNull});
        return true;
    }

    bool OutOfRange() const { return outOfRange_; }
    Error TakeError() { return std::move(error_); }

  private:
    // The whole of a token that the parser may hand over in parts: the last
    // part alone when none came before it, else the parts gathered so far.
    static std::string_view Whole(std::string& parts, boost::json::string_view last) {
        if (parts.empty()) return std::string_view(last.data(), last.size());
        parts.append(last.data(), last.size());
        return parts;
    }

    // A part of a key or a string: a JSON value destination collects it as it
    // comes, any other waits for the rest.
    void TextPart(boost::json::string_view s) {
        if (skipDepth_ > 0) return;
        if (valueDepth_ > 0) {
            values_.push_chars(s);
        } else {
            pieces_.append(s.data(), s.size());
        }
    }

    // Ends an object (`Kind::kMap`) or an array (`Kind::kList`) of `n` members
    // or elements.
    void EndContainer(Kind kind, std::size_t n) {
        if (skipDepth_ > 0) {
            --skipDepth_;
        } else if (valueDepth_ > 0) {
            if (kind == Kind::kList) {
                values_.push_array(n);
            } else {
                values_.push_object(n);
            }
            EndValueContainer();
        } else {
            frames_.pop_back();
        }
    }

    // The destination of the value that starts now.
    Slot Next() {
        if (frames_.empty()) return std::exchange(root_, Slot{});
        Frame& frame = frames_.back();
        if (frame.ops->kind == Kind::kList) {
            ++frame.elements;
            return frame.ops->element(frame);
        }
        return std::exchange(pending_, Slot{});
    }

    // Looks through optionals: null empties one, any other value engages it.
    static bool Resolve(Slot& slot, bool isNull) {
        while (slot.ops != nullptr && slot.ops->kind == Kind::kOptional) {
            if (isNull) {
                slot.ops->reset(slot.target);
                return false;
            }
            slot = slot.ops->engage(slot.target);
        }
        return slot.ops != nullptr;
    }

    void RouteScalar(const Scalar& value) {
        if (skipDepth_ > 0 || valueDepth_ > 0) return;
        Slot slot = Next();
        if (!Resolve(slot, value.kind == Scalar::Kind::kNull)) return;
        if (slot.ops->kind == Kind::kValue) {
            auto& out = *static_cast<boost::json::value*>(slot.target);
            switch (value.kind) {
                case Scalar::Kind::kNull:
                    out = nullptr;
                    break;
                case Scalar::Kind::kBoolean:
                    out = value.boolean;
                    break;
                case Scalar::Kind::kInt64:
                    out = value.int64;
                    break;
                case Scalar::Kind::kUint64:
                    out = value.uint64;
                    break;
                case Scalar::Kind::kNumber:
                    out = value.number;
                    break;
                case Scalar::Kind::kString:
                    out = boost::json::string_view(value.text.data(), value.text.size());
                    break;
            }
            return;
        }
        switch (slot.ops->scalar(slot.target, value)) {
            case Outcome::kOk:
                return;
            case Outcome::kMismatch:
                Mismatch(*slot.ops, Describe(value));
                return;
            case Outcome::kInvalidBase64:
                Fail("invalid base64 text at " + Path());
                return;
        }
    }

    bool BeginContainer(Kind kind, std::string_view found) {
        if (skipDepth_ > 0) {
            ++skipDepth_;
            return true;
        }
        if (valueDepth_ > 0) {
            ++valueDepth_;
            return true;
        }
        Slot slot = Next();
        if (!Resolve(slot, false)) {
            skipDepth_ = 1;
            return true;
        }
        if (slot.ops->kind == Kind::kValue) {
            valueTarget_ = static_cast<boost::json::value*>(slot.target);
            values_.reset(valueTarget_->storage());
            valueDepth_ = 1;
            return true;
        }
        const bool fits = kind == Kind::kList
                              ? slot.ops->kind == Kind::kList
                              : slot.ops->kind == Kind::kRecord || slot.ops->kind == Kind::kMap;
        if (!fits) {
            Mismatch(*slot.ops, found);
            skipDepth_ = 1;
            return true;
        }
        if (slot.ops->begin != nullptr) slot.ops->begin(slot.target);
        frames_.push_back(Frame{.target = slot.target, .ops = slot.ops});
        return true;
    }

    void EndValueContainer() {
        if (--valueDepth_ == 0) *valueTarget_ = values_.release();
    }

    static std::string Describe(const Scalar& value) {
        switch (value.kind) {
            case Scalar::Kind::kNull:
                return "null";
            case Scalar::Kind::kBoolean:
                return value.boolean ? "true" : "false";
            case Scalar::Kind::kString:
                return "a string";
            default:
                return "the number " + std::string(value.text);
        }
    }

    // Where the value being decoded sits: "$", "$[0].key", "$.metadata[\"a b\"]".
    std::string Path() const {
        std::string text = "$";
        for (const Frame& frame : frames_) {
            switch (frame.ops->kind) {
                case Kind::kList:
                    text += '[';
                    text += std::to_string(frame.elements - 1);
                    text += ']';
                    break;
                case Kind::kRecord:
                    AppendPathKey(text, frame.member);
                    break;
                default:
                    AppendPathKey(text, frame.key);
                    break;
            }
        }
        return text;
    }

    void Mismatch(const Ops& expected, std::string_view found) {
        if (error_) return;
        std::string text = "wrong JSON value at " + Path() + ": expected ";
        text += expected.expected;
        text += ", found ";
        text += found;
        error_ = Error::New(std::move(text));
    }

    void Fail(std::string text) {
        if (!error_) error_ = Error::New(std::move(text));
    }

    Slot root_;
    Slot pending_;
    boost::container::small_vector<Frame, 8> frames_;
    std::size_t skipDepth_ = 0;
    std::size_t valueDepth_ = 0;
    boost::json::value* valueTarget_ = nullptr;
    boost::json::value_stack values_;
    std::string pieces_;  // a key or string that arrives in parts
    std::string number_;  // a number that arrives in parts
    bool outOfRange_ = false;
    Error error_;
};

Error ParseError(std::string_view bytes, std::size_t offset, const error_code& ec,
                 bool outOfRange) {
    std::string text = "invalid JSON at offset " + std::to_string(offset) + ": ";
    if (outOfRange) {
        text += "number out of range";
    } else if (ec == boost::json::error::extra_data) {
        text += "unexpected data after the value";
    } else if (ec == boost::json::error::incomplete) {
        text += "unexpected end of input";
    } else if (ec == boost::json::error::too_deep) {
        text += "nested deeper than " + std::to_string(kMaxDepth) + " levels";
    } else if (ec == boost::json::error::syntax && offset < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[offset]);
        if (c >= 0x20 && c < 0x7F) {
            text += "unexpected character '";
            text += static_cast<char>(c);
            text += '\'';
        } else {
            const char hex[] = {'0', 'x', kHex[c >> 4], kHex[c & 0xF]};
            text += "unexpected byte ";
            text.append(hex, sizeof hex);
        }
    } else {
        text += ec.message();
    }
    return Error::New(std::move(text));
}

}  // namespace

Error DecodeInto(std::string_view bytes, Slot root) {
    boost::json::parse_options options;
    options.max_depth = kMaxDepth;
    alignas(std::max_align_t) unsigned char scratch[1024];
    boost::json::basic_parser<EventDecoder> parser(options, root, scratch, sizeof scratch);
    error_code ec;
    const std::size_t consumed = parser.write_some(false, bytes.data(), bytes.size(), ec);
    if (!ec && consumed < bytes.size()) ec = boost::json::error::extra_data;
    if (ec) return ParseError(bytes, consumed, ec, parser.handler().OutOfRange());
    return parser.handler().TakeError();
}

}  // namespace platform::json::detail
