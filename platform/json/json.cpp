#include "platform/json/json.h"

#include <algorithm>
#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>
#include <vector>

namespace platform::json {

namespace detail {

namespace {

// Which ASCII bytes a text cannot hold as they stand.
constexpr std::array<bool, 128> escapeTable(bool html) {
    std::array<bool, 128> table{};
    for (int c = 0; c < 0x20; ++c) table[c] = true;
    table['"'] = true;
    table['\\'] = true;
    if (html) {
        table['<'] = true;
        table['>'] = true;
        table['&'] = true;
    }
    return table;
}

constexpr auto kEscapePlain = escapeTable(false);
constexpr auto kEscapeHTML = escapeTable(true);

constexpr char kHex[] = "0123456789abcdef";

// Length of the well-formed UTF-8 sequence at the start of `s` (which is not
// empty and starts with a byte >= 0x80), or 0 when it is not well-formed.
std::size_t utf8Length(std::string_view s) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    auto continuation = [&](std::size_t i) {
        return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
    };
    if (b0 >= 0xC2 && b0 <= 0xDF) return continuation(1) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (!continuation(1) || !continuation(2)) return 0;
        const auto b1 = static_cast<unsigned char>(s[1]);
        if (b0 == 0xE0 && b1 < 0xA0) return 0;   // overlong
        if (b0 == 0xED && b1 >= 0xA0) return 0;  // surrogate
        return 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (!continuation(1) || !continuation(2) || !continuation(3)) return 0;
        const auto b1 = static_cast<unsigned char>(s[1]);
        if (b0 == 0xF0 && b1 < 0x90) return 0;   // overlong
        if (b0 == 0xF4 && b1 >= 0x90) return 0;  // beyond U+10FFFF
        return 4;
    }
    return 0;
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<signed char, 256> base64Table() {
    std::array<signed char, 256> table{};
    for (auto& v : table) v = -1;
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(kBase64[i])] = static_cast<signed char>(i);
    return table;
}

constexpr auto kBase64Values = base64Table();

// Appends the shortest digits that read back as `value`, without an exponent
// from 1e-6 up to 1e21 and with one elsewhere ("1e-7", "1e+21").
void appendShortest(std::string& out, double value) {
    char buffer[64];
    auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    (void)ec;  // 64 characters hold every double
    std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    if (text.front() == '-') {
        out.push_back('-');
        text.remove_prefix(1);
    }
    const auto e = text.find('e');
    std::string_view mantissa = text.substr(0, e);
    int exponent = 0;
    std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(),
                    exponent);
    const double magnitude = std::fabs(value);
    if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
        out.append(mantissa);
        out.push_back('e');
        out.push_back(exponent < 0 ? '-' : '+');
        out.append(std::to_string(exponent < 0 ? -exponent : exponent));
        return;
    }
    // The significant digits without their point, then laid out in fixed form.
    char digits[32];
    std::size_t count = 0;
    for (char c : mantissa) {
        if (c != '.') digits[count++] = c;
    }
    const std::string_view significant(digits, count);
    if (exponent < 0) {
        out.append("0.", 2);
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out.append(significant);
        return;
    }
    const auto whole = static_cast<std::size_t>(exponent) + 1;
    if (count <= whole) {
        out.append(significant);
        out.append(whole - count, '0');
        return;
    }
    out.append(significant.substr(0, whole));
    out.push_back('.');
    out.append(significant.substr(whole));
}

}  // namespace

void Writer::text(std::string_view value) {
    const auto& table = config_.escapeHTML ? kEscapeHTML : kEscapePlain;
    out_.push_back('"');
    std::size_t run = 0;  // start of the bytes not yet copied
    std::size_t i = 0;
    auto flush = [&] { out_.append(value.data() + run, i - run); };
    while (i < value.size()) {
        const auto c = static_cast<unsigned char>(value[i]);
        if (c < 0x80) {
            if (!table[c]) {
                ++i;
                continue;
            }
            flush();
            switch (c) {
                case '"':
                    out_.append("\\\"", 2);
                    break;
                case '\\':
                    out_.append("\\\\", 2);
                    break;
                case '\n':
                    out_.append("\\n", 2);
                    break;
                case '\r':
                    out_.append("\\r", 2);
                    break;
                case '\t':
                    out_.append("\\t", 2);
                    break;
                default: {
                    const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                    out_.append(escape, sizeof escape);
                }
            }
            run = ++i;
            continue;
        }
        const std::size_t n = utf8Length(value.substr(i));
        if (n == 0) {
            flush();
            out_.append("\\ufffd", 6);
            run = ++i;
            continue;
        }
        // U+2028 and U+2029 end lines in script; HTML-safe output escapes them.
        if (config_.escapeHTML && n == 3 && c == 0xE2 &&
            static_cast<unsigned char>(value[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(value[i + 2]) & 0xFE) == 0xA8) {
            flush();
            out_.append(static_cast<unsigned char>(value[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029",
                        6);
            i += n;
            run = i;
            continue;
        }
        i += n;
    }
    flush();
    out_.push_back('"');
}

void Writer::bytes(std::string_view data) {
    out_.push_back('"');
    const std::size_t start = out_.size();
    out_.resize(start + (data.size() + 2) / 3 * 4);
    char* p = out_.data() + start;
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        const auto v = (static_cast<unsigned char>(data[i]) << 16) |
                       (static_cast<unsigned char>(data[i + 1]) << 8) |
                       static_cast<unsigned char>(data[i + 2]);
        *p++ = kBase64[(v >> 18) & 0x3F];
        *p++ = kBase64[(v >> 12) & 0x3F];
        *p++ = kBase64[(v >> 6) & 0x3F];
        *p++ = kBase64[v & 0x3F];
    }
    if (const std::size_t rest = data.size() - i; rest > 0) {
        unsigned v = static_cast<unsigned char>(data[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
        *p++ = kBase64[(v >> 18) & 0x3F];
        *p++ = kBase64[(v >> 12) & 0x3F];
        *p++ = rest == 2 ? kBase64[(v >> 6) & 0x3F] : '=';
        *p++ = '=';
    }
    out_.push_back('"');
}

void Writer::integer(std::int64_t value) {
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    (void)ec;
    out_.append(buffer, end);
}

void Writer::integer(std::uint64_t value) {
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    (void)ec;
    out_.append(buffer, end);
}

void Writer::number(double value) {
    if (!std::isfinite(value)) {
        fail(std::isnan(value)
                 ? "cannot encode NaN as JSON"
                 : (value > 0 ? "cannot encode +Inf as JSON" : "cannot encode -Inf as JSON"));
        return;
    }
    if (config_.floats == FloatFormat::sixDecimals && std::fabs(value) < 1e21) {
        // Rounded to six decimals first; the shortest form of the rounded
        // double then has at most six decimals and no trailing zeros.
        char buffer[64];
        auto [end, ec] =
            std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 6);
        (void)ec;  // below 1e21 the fixed form has at most 29 characters
        double rounded = 0;
        std::from_chars(buffer, end, rounded);
        // A negative number that rounds to nothing is written as plain 0.
        appendShortest(out_, rounded == 0 ? 0.0 : rounded);
        return;
    }
    appendShortest(out_, value);
}

void Writer::valueAt(const boost::json::value& value, std::size_t depth) {
    switch (value.kind()) {
        case boost::json::kind::null:
            null();
            return;
        case boost::json::kind::bool_:
            boolean(value.get_bool());
            return;
        case boost::json::kind::int64:
            integer(value.get_int64());
            return;
        case boost::json::kind::uint64:
            integer(value.get_uint64());
            return;
        case boost::json::kind::double_:
            number(value.get_double());
            return;
        case boost::json::kind::string: {
            const auto& s = value.get_string();
            text(std::string_view(s.data(), s.size()));
            return;
        }
        default:
            break;
    }
    if (depth >= kMaxDepth) {
        fail("cannot encode JSON nested deeper than " + std::to_string(kMaxDepth) + " levels");
        return;
    }
    if (const auto* array = value.if_array()) {
        out_.push_back('[');
        bool first = true;
        for (const auto& element : *array) {
            if (!first) out_.push_back(',');
            first = false;
            valueAt(element, depth + 1);
        }
        out_.push_back(']');
        return;
    }
    const auto& object = value.get_object();
    auto member = [&](const boost::json::key_value_pair& kv) {
        text(std::string_view(kv.key().data(), kv.key().size()));
        out_.push_back(':');
        valueAt(kv.value(), depth + 1);
    };
    out_.push_back('{');
    auto byKey = [](const boost::json::key_value_pair& a, const boost::json::key_value_pair& b) {
        return std::string_view(a.key().data(), a.key().size()) <
               std::string_view(b.key().data(), b.key().size());
    };
    if (config_.sortKeys && !std::is_sorted(object.begin(), object.end(), byKey)) {
        std::vector<const boost::json::key_value_pair*> members;
        members.reserve(object.size());
        for (const auto& kv : object) members.push_back(&kv);
        std::sort(members.begin(), members.end(), [&](auto* a, auto* b) { return byKey(*a, *b); });
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (i > 0) out_.push_back(',');
            member(*members[i]);
        }
    } else {
        bool first = true;
        for (const auto& kv : object) {
            if (!first) out_.push_back(',');
            first = false;
            member(kv);
        }
    }
    out_.push_back('}');
}

std::string renderPath(const Path* at) {
    std::vector<const Path*> steps;
    for (; at != nullptr; at = at->parent) steps.push_back(at);
    std::string text = "$";
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
        const Path& step = **it;
        if (step.isIndex) {
            text += '[';
            text += std::to_string(step.index);
            text += ']';
            continue;
        }
        const bool simple =
            !step.key.empty() && std::all_of(step.key.begin(), step.key.end(), [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '_';
            });
        if (simple) {
            text += '.';
            text += step.key;
        } else {
            Config plain;
            text += '[';
            Writer(text, plain).text(step.key);
            text += ']';
        }
    }
    return text;
}

namespace {

std::string describe(const boost::json::value& value) {
    switch (value.kind()) {
        case boost::json::kind::null:
            return "null";
        case boost::json::kind::bool_:
            return value.get_bool() ? "true" : "false";
        case boost::json::kind::string:
            return "a string";
        case boost::json::kind::array:
            return "an array";
        case boost::json::kind::object:
            return "an object";
        default:
            break;
    }
    std::string number = "the number ";
    Config plain;
    Writer w(number, plain);
    w.value(value);
    return number;
}

}  // namespace

bool Decoder::mismatch(const Path* at, std::string_view expected, const boost::json::value& found) {
    if (!error_) {
        std::string text = "wrong JSON value at ";
        text += renderPath(at);
        text += ": expected ";
        text += expected;
        text += ", found ";
        text += describe(found);
        error_ = Error::New(std::move(text));
    }
    return false;
}

bool Decoder::invalidBase64(const Path* at) {
    if (!error_) error_ = Error::New("invalid base64 text at " + renderPath(at));
    return false;
}

bool decodeBase64(std::string_view text, std::string& out) {
    if (text.size() % 4 != 0) return false;
    out.clear();
    if (text.empty()) return true;
    std::size_t padding = 0;
    if (text.back() == '=') ++padding;
    if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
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

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

namespace {

using boost::system::error_code;

// Builds the document from the parser's events like the library's own builder,
// but reads floating-point numbers exactly from their text and refuses those
// beyond the range of a double.
class DocumentBuilder {
  public:
    static constexpr std::size_t max_object_size = boost::json::object::max_size();
    static constexpr std::size_t max_array_size = boost::json::array::max_size();
    static constexpr std::size_t max_key_size = boost::json::string::max_size();
    static constexpr std::size_t max_string_size = boost::json::string::max_size();

    DocumentBuilder(boost::json::storage_ptr scratch, unsigned char* buffer, std::size_t size)
        : stack(std::move(scratch), buffer, size) {}

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    bool on_object_begin(error_code&) { return true; }
    bool on_object_end(std::size_t n, error_code&) {
        stack.push_object(n);
        return true;
    }
    bool on_array_begin(error_code&) { return true; }
    bool on_array_end(std::size_t n, error_code&) {
        stack.push_array(n);
        return true;
    }
    bool on_key_part(boost::json::string_view s, std::size_t, error_code&) {
        stack.push_chars(s);
        return true;
    }
    bool on_key(boost::json::string_view s, std::size_t, error_code&) {
        stack.push_key(s);
        return true;
    }
    bool on_string_part(boost::json::string_view s, std::size_t, error_code&) {
        stack.push_chars(s);
        return true;
    }
    bool on_string(boost::json::string_view s, std::size_t, error_code&) {
        stack.push_string(s);
        return true;
    }
    bool on_number_part(boost::json::string_view s, error_code&) {
        number.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t i, boost::json::string_view, error_code&) {
        number.clear();
        stack.push_int64(i);
        return true;
    }
    bool on_uint64(std::uint64_t u, boost::json::string_view, error_code&) {
        number.clear();
        stack.push_uint64(u);
        return true;
    }
    bool on_double(double approximate, boost::json::string_view s, error_code& ec) {
        std::string_view text(s.data(), s.size());
        if (!number.empty()) {
            number.append(s.data(), s.size());
            text = number;
        }
        double exact = 0;
        const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), exact);
        (void)end;
        if (err == std::errc::result_out_of_range) {
            if (std::isinf(approximate)) {
                outOfRange = true;
                ec = boost::json::error::exception;
                return false;
            }
            // Too small for a double: rounds to zero.
            exact = text.front() == '-' ? -0.0 : 0.0;
        } else if (err != std::errc()) {
            exact = approximate;
        }
        number.clear();
        stack.push_double(exact);
        return true;
    }
    bool on_bool(bool b, error_code&) {
        stack.push_bool(b);
        return true;
    }
    bool on_null(error_code&) {
        stack.push_null();
        return true;
    }
    bool on_comment_part(boost::json::string_view, error_code&) { return true; }
    bool on_comment(boost::json::string_view, error_code&) { return true; }

    boost::json::value_stack stack;
    std::string number;
    bool outOfRange = false;
};

Error parseError(std::string_view bytes, std::size_t offset, const error_code& ec,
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

Error parse(std::string_view bytes, boost::json::value& out) {
    boost::json::parse_options options;
    options.max_depth = kMaxDepth;
    alignas(std::max_align_t) unsigned char scratch[1024];
    boost::json::monotonic_resource resource(scratch, sizeof scratch);
    boost::json::basic_parser<DocumentBuilder> parser(options, boost::json::storage_ptr(&resource),
                                                      nullptr, 0);
    auto& builder = parser.handler();
    builder.stack.reset(out.storage());
    error_code ec;
    const std::size_t consumed = parser.write_some(false, bytes.data(), bytes.size(), ec);
    if (!ec && consumed < bytes.size()) ec = boost::json::error::extra_data;
    if (ec) return parseError(bytes, consumed, ec, builder.outOfRange);
    out = builder.stack.release();
    return Error();
}

Error unexpected(const std::exception& e) {
    return Error::New(std::string("JSON codec failure: ") + e.what());
}

}  // namespace detail

const Codec& Strict() {
    static const Codec codec(
        Config{.escapeHTML = true, .sortKeys = true, .floats = FloatFormat::shortest});
    return codec;
}

const Codec& Fast() {
    static const Codec codec(
        Config{.escapeHTML = false, .sortKeys = false, .floats = FloatFormat::sixDecimals});
    return codec;
}

void NumbersAsDoubles(boost::json::value& value) {
    // Iterative, so that no nesting can exhaust the stack.
    std::vector<boost::json::value*> pending{&value};
    while (!pending.empty()) {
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
