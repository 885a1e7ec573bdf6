// The JSON writer: texts, base64 bytes, numbers and whole JSON values under one
// configuration.
#include "platform/json/encode.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <system_error>
#include <vector>

#include "platform/text/utf8.h"

namespace platform::json::detail {

namespace {

// Which ASCII bytes a text cannot hold as they stand.
constexpr std::array<bool, 128> EscapeTable(bool html) {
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

constexpr auto kEscapePlain = EscapeTable(false);
constexpr auto kEscapeHTML = EscapeTable(true);

// Appends the shortest digits that read back as `value`, without an exponent
// from 1e-6 up to 1e21 and with one elsewhere ("1e-7", "1e+21").
void AppendShortest(std::string& out, double value) {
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

void Writer::Text(std::string_view value) {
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
        const std::size_t n = platform::text::Utf8CharLength(value.substr(i));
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

void Writer::Base64(std::string_view data) {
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

void Writer::Integer(std::int64_t value) {
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    (void)ec;
    out_.append(buffer, end);
}

void Writer::Integer(std::uint64_t value) {
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    (void)ec;
    out_.append(buffer, end);
}

void Writer::Number(double value) {
    if (!std::isfinite(value)) {
        Fail(std::isnan(value)
                 ? "cannot encode NaN as JSON"
                 : (value > 0 ? "cannot encode +Inf as JSON" : "cannot encode -Inf as JSON"));
        return;
    }
    if (config_.floats == FloatFormat::kSixDecimals && std::fabs(value) < 1e21) {
        // Rounded to six decimals first; the shortest form of the rounded
        // double then has at most six decimals and no trailing zeros.
        char buffer[64];
        auto [end, ec] =
            std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 6);
        (void)ec;  // below 1e21 the fixed form has at most 29 characters
        double rounded = 0;
        std::from_chars(buffer, end, rounded);
        // A negative number that rounds to nothing is written as plain 0.
        AppendShortest(out_, rounded == 0 ? 0.0 : rounded);
        return;
    }
    AppendShortest(out_, value);
}

void Writer::ValueAt(const boost::json::value& value, std::size_t depth) {
    switch (value.kind()) {
        case boost::json::kind::null:
            Null();
            return;
        case boost::json::kind::bool_:
            Boolean(value.get_bool());
            return;
        case boost::json::kind::int64:
            Integer(value.get_int64());
            return;
        case boost::json::kind::uint64:
            Integer(value.get_uint64());
            return;
        case boost::json::kind::double_:
            Number(value.get_double());
            return;
        case boost::json::kind::string: {
            const auto& s = value.get_string();
            Text(std::string_view(s.data(), s.size()));
            return;
        }
        default:
            break;
    }
    if (depth >= kMaxDepth) {
        Fail("cannot encode JSON nested deeper than " + std::to_string(kMaxDepth) + " levels");
        return;
    }
    if (const auto* array = value.if_array()) {
        out_.push_back('[');
        bool first = true;
        for (const auto& element : *array) {
            if (!first) out_.push_back(',');
            first = false;
            ValueAt(element, depth + 1);
        }
        out_.push_back(']');
        return;
    }
    const auto& object = value.get_object();
    auto member = [&](const boost::json::key_value_pair& kv) {
        Text(std::string_view(kv.key().data(), kv.key().size()));
        out_.push_back(':');
        ValueAt(kv.value(), depth + 1);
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

}  // namespace platform::json::detail
