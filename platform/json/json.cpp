/*
 * Turns values into JSON text and JSON text back into values, in both directions without an
 * intermediate document for typed data. Writing goes through Writer, which appends to the caller's
 * buffer and remembers its first failure. Reading starts in decodeInto, which hands the input to a
 * Boost.JSON parser; its handler, EventDecoder, asks the operations of the current destination
 * where each value belongs and stores it there at once. A syntax error stops the parse and takes
 * precedence, while a value of the wrong kind is noted and passed over, so a destination may be
 * partly filled when an error comes back.
 */
#include "platform/json/json.h"

#include <algorithm>
#include <array>
#include <boost/container/small_vector.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <cmath>
#include <system_error>
#include <vector>

namespace platform::json {

namespace detail {

namespace {

// Which ASCII bytes a text cannot hold as they stand.
constexpr std::array<bool, 128> escapeTable(bool html) {
    // Covers ASCII only: a byte must be known to be below 0x80 before it is used as an index.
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
    // The bounds test makes a sequence cut off by the end of the text malformed: E2 82 AC gives 3,
    // but E2 82 at the end gives 0.
    auto continuation = [&](std::size_t i) {
        return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
    };
    // 0xC0 and 0xC1 could only begin overlong forms and 0x80 to 0xBF are continuation bytes, so
    // they all fall through to the final 0.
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
    // -1 marks bytes outside the alphabet. "=" is among them, so padding has to be recognised
    // before the lookup.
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
    // With the sign written first, the rest deals with the magnitude only. Negative zero comes out
    // as "-0".
    if (text.front() == '-') {
        out.push_back('-');
        text.remove_prefix(1);
    }
    // The "e" is there for finite values only; number() turns infinities and NaN away before
    // calling this.
    const auto e = text.find('e');
    std::string_view mantissa = text.substr(0, e);
    int exponent = 0;
    // std::from_chars accepts a leading "-" but not a "+", so the plus sign is stepped over.
    std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(),
                    exponent);
    const double magnitude = std::fabs(value);
    // Zero is below 1e-6 too, but must come out as "0" and not with an exponent.
    if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
        out.append(mantissa);
        out.push_back('e');
        out.push_back(exponent < 0 ? '-' : '+');
        // Going through int drops the zero that to_chars pads with: "1e-07" becomes "1e-7".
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
    // The exponent is -1 to -6 here. 0.00012 arrives as "1.2e-04": "0.", then three zeros, then
    // "12".
    if (exponent < 0) {
        out.append("0.", 2);
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out.append(significant);
        return;
    }
    // The number of digits before the point. 1500 has the digits "15" and four whole places, so
    // two zeros follow; 1234.5 has "12345" and four whole places, so the point goes before the
    // last digit.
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
    // Bytes that need no escape are copied in whole stretches. For a"b the quote flushes "a", its
    // escape is written, `run` moves to 2, and the flush after the loop copies "b".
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
            // Only one byte is passed over, so that a good character right after a broken one
            // survives: E2 82 followed by "a" gives two replacement escapes and then "a".
            out_.append("\\ufffd", 6);
            run = ++i;
            continue;
        }
        // U+2028 and U+2029 end lines in script; HTML-safe output escapes them.
        if (config_.escapeHTML && n == 3 && c == 0xE2 &&
            static_cast<unsigned char>(value[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(value[i + 2]) & 0xFE) == 0xA8) {
            // The mask ignores the lowest bit, so the test takes both E2 80 A8 and E2 80 A9; the
            // last byte then decides which escape is written.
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
    // Four letters for each three bytes begun: 4 bytes give (4 + 2) / 3 * 4 = 8. The space is
    // reserved in one go, and `p` stays valid because nothing is appended until it is full.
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
    // One byte left gives two letters and "==", two give three letters and "=": the single byte
    // "M" becomes "TQ==". The unused low bits stay zero, as decodeBase64 demands.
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
    // The longest 64-bit integers take 20 characters, sign included, so the conversion cannot run
    // out of room.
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
    // JSON has no spelling for these. Nothing is appended, only the failure is recorded.
    if (!std::isfinite(value)) {
        fail(std::isnan(value)
                 ? "cannot encode NaN as JSON"
                 : (value > 0 ? "cannot encode +Inf as JSON" : "cannot encode -Inf as JSON"));
        return;
    }
    // From 1e21 on a double has no fractional part, so there is nothing to round and the shortest
    // form serves.
    if (config_.floats == FloatFormat::sixDecimals && std::fabs(value) < 1e21) {
        // Rounded to six decimals first; the shortest form of the rounded
        // double then has at most six decimals and no trailing zeros.
        char buffer[64];
        auto [end, ec] =
            std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 6);
        (void)ec;  // below 1e21 the fixed form has at most 29 characters
        // 0.1234567 prints as "0.123457" and is read back as that double. A result that is not
        // zero is at least 0.000001 in size, so no negative exponent can appear on this path.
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
    // Scalars have returned by now, so only containers count: 512 nested arrays are written and a
    // 513th fails. The check also bounds the recursion of this method.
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
    // Only an object can be left here, as scalars and arrays have returned.
    const auto& object = value.get_object();
    auto member = [&](const boost::json::key_value_pair& kv) {
        text(std::string_view(kv.key().data(), kv.key().size()));
        out_.push_back(':');
        valueAt(kv.value(), depth + 1);
    };
    out_.push_back('{');
    // string_view compares bytes as unsigned, so "B" sorts before "a", and keys starting with a
    // non-ASCII character come after the ASCII ones.
    auto byKey = [](const boost::json::key_value_pair& a, const boost::json::key_value_pair& b) {
        return std::string_view(a.key().data(), a.key().size()) <
               std::string_view(b.key().data(), b.key().size());
    };
    // An object already in order needs no extra memory. Otherwise pointers to its members are
    // sorted, since the object itself is const and its values may be large.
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

bool decodeBase64(std::string_view text, std::string& out) {
    // This refusal leaves `out` untouched, but one found further on leaves it partly written, so
    // its content means something only after true.
    if (text.size() % 4 != 0) return false;
    out.clear();
    if (text.empty()) return true;
    // The text has at least four characters here, so looking at the second to last is within
    // bounds.
    std::size_t padding = 0;
    if (text.back() == '=') {
        ++padding;
        if (text[text.size() - 2] == '=') ++padding;
    }
    // "TQ==" has one group and two padding characters: 1 * 3 - 2 = 1 byte.
    out.resize(text.size() / 4 * 3 - padding);
    std::size_t o = 0;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        for (int k = 0; k < 4; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            // "=" passes only in the places counted as padding. In "T=Q=" just the last one is, so
            // the earlier "=" fails the lookup.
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
        // The last group yields fewer bytes when padded. "TQ==" passes the check below, while
        // "TR==" is refused because its second letter leaves a bit set beyond the one byte.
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
        // Only ASCII letters are folded; the bytes of other characters have to match exactly.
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

// Appends a key of a path: ".key" for plain names, ["key"] for any other.
void appendPathKey(std::string& path, std::string_view key) {
    // An empty key is not plain, so it shows up as [""] and not as a lone dot.
    const bool plain = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_';
    });
    if (plain) {
        path += '.';
        path += key;
        return;
    }
    // The default settings leave "<" and "&" readable in error texts. The object is named because
    // the writer keeps a reference to it.
    const Config quoted;
    path += '[';
    Writer(path, quoted).text(key);
    path += ']';
}

// Receives the parser's events and routes each value to its destination:
// records, lists and maps get a frame while they are filled; a JSON value
// destination collects its events on a value stack; an unknown member, or a
// value of the wrong kind, is skipped. Parsing goes on after a wrong kind, so
// that invalid JSON further on is still reported in its place.
class EventDecoder {
  public:
    // basic_parser requires its handler to declare these limits.
    static constexpr std::size_t max_object_size = boost::json::object::max_size();
    static constexpr std::size_t max_array_size = boost::json::array::max_size();
    static constexpr std::size_t max_key_size = boost::json::string::max_size();
    static constexpr std::size_t max_string_size = boost::json::string::max_size();

    // `scratch` is the value stack's first working memory and stays the caller's; it must outlive
    // this object.
    EventDecoder(Slot root, unsigned char* scratch, std::size_t size)
        : root_(root), values_(boost::json::storage_ptr(), scratch, size) {}

    // Handlers return true to continue. on_double is the one that can stop the parse.
    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    bool on_comment_part(boost::json::string_view, error_code&) { return true; }
    bool on_comment(boost::json::string_view, error_code&) { return true; }

    // For these two calls Kind::map stands for any JSON object; beginContainer also accepts a
    // record for it.
    bool on_object_begin(error_code&) { return beginContainer(Kind::map, "an object"); }
    bool on_object_end(std::size_t n, error_code&) {
        endContainer(Kind::map, n);
        return true;
    }
    bool on_array_begin(error_code&) { return beginContainer(Kind::list, "an array"); }
    bool on_array_end(std::size_t n, error_code&) {
        endContainer(Kind::list, n);
        return true;
    }

    bool on_key_part(boost::json::string_view s, std::size_t, error_code&) {
        textPart(s);
        return true;
    }
    bool on_key(boost::json::string_view s, std::size_t, error_code&) {
        if (skipDepth_ > 0) return true;
        if (valueDepth_ > 0) {
            values_.push_key(s);
            return true;
        }
        // A key that is neither skipped nor part of a JSON value belongs to the record or map on
        // top, and both provide `member`.
        Frame& frame = frames_.back();
        // The slot waits in `pending_` for the member's value. An unknown record key gives an
        // empty slot, which makes that value be skipped.
        pending_ = frame.ops->member(frame, whole(pieces_, s));
        // The key may be a view into `pieces_`, so this can be cleared only after the lookup has
        // finished with it. The same order holds for strings and numbers.
        pieces_.clear();
        return true;
    }

    bool on_string_part(boost::json::string_view s, std::size_t, error_code&) {
        textPart(s);
        return true;
    }
    bool on_string(boost::json::string_view s, std::size_t, error_code&) {
        if (skipDepth_ > 0) return true;
        if (valueDepth_ > 0) {
            values_.push_string(s);
            return true;
        }
        scalar({.kind = Scalar::Kind::string, .text = whole(pieces_, s)});
        pieces_.clear();
        return true;
    }

    bool on_number_part(boost::json::string_view s, error_code&) {
        // Digits are gathered even while skipping, because the number's final event reads and
        // clears them in any state.
        number_.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t i, boost::json::string_view s, error_code&) {
        Scalar value{.kind = Scalar::Kind::int64, .int64 = i, .text = whole(number_, s)};
        // Inside a JSON value the number goes on the stack, and scalar() then returns at once;
        // elsewhere only scalar() acts. The handlers for the other numbers, booleans and null work
        // alike.
        if (valueDepth_ > 0) values_.push_int64(i);
        scalar(value);
        number_.clear();
        return true;
    }
    bool on_uint64(std::uint64_t u, boost::json::string_view s, error_code&) {
        Scalar value{.kind = Scalar::Kind::uint64, .uint64 = u, .text = whole(number_, s)};
        if (valueDepth_ > 0) values_.push_uint64(u);
        scalar(value);
        number_.clear();
        return true;
    }
    bool on_double(double approximate, boost::json::string_view s, error_code& ec) {
        // The library's own reading may be off in the last digit: read the text exactly.
        const std::string_view text = whole(number_, s);
        double exact = approximate;
        const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), exact);
        (void)end;
        // from_chars reports the same error for too large and too small and leaves `exact` alone,
        // so the parser's approximation tells them apart: 1e400 is refused, 1e-400 becomes 0. This
        // applies to numbers in skipped members too.
        if (err == std::errc::result_out_of_range) {
            if (std::isinf(approximate)) {
                outOfRange_ = true;
                // Some error code must accompany the false return; parseError looks at the flag
                // first and writes its own text.
                ec = boost::json::error::exception;
                return false;
            }
            // Too small for a double: rounds to zero.
            exact = text.front() == '-' ? -0.0 : 0.0;
        } else if (err != std::errc()) {
            exact = approximate;
        }
        if (valueDepth_ > 0) values_.push_double(exact);
        scalar({.kind = Scalar::Kind::number, .number = exact, .text = text});
        number_.clear();
        return true;
    }
    bool on_bool(bool b, error_code&) {
        if (valueDepth_ > 0) values_.push_bool(b);
        scalar({.kind = Scalar::Kind::boolean, .boolean = b});
        return true;
    }
    bool on_null(error_code&) {
        if (valueDepth_ > 0) values_.push_null();
        scalar({.kind = Scalar::Kind::null});
        return true;
    }

    bool outOfRange() const { return outOfRange_; }
    Error takeError() { return std::move(error_); }

  private:
    // The whole of a token that the parser may hand over in parts: the last
    // part alone when none came before it, else the parts gathered so far.
    static std::string_view whole(std::string& parts, boost::json::string_view last) {
        // The view points into the parser's input or into `parts`, so it is good only until the
        // handler returns or clears `parts`.
        if (parts.empty()) return std::string_view(last.data(), last.size());
        parts.append(last.data(), last.size());
        return parts;
    }

    // A part of a key or a string: a JSON value destination collects it as it
    // comes, any other waits for the rest.
    void textPart(boost::json::string_view s) {
        if (skipDepth_ > 0) return;
        if (valueDepth_ > 0) {
            values_.push_chars(s);
        } else {
            // Only containers raise `skipDepth_`, so a long string for an unknown member is
            // gathered here as well and then dropped by scalar().
            pieces_.append(s.data(), s.size());
        }
    }

    // Ends an object (`Kind::map`) or an array (`Kind::list`) of `n` members
    // or elements.
    void endContainer(Kind kind, std::size_t n) {
        // The states are tested in the same order as in beginContainer, so each end undoes what
        // its own beginning did.
        if (skipDepth_ > 0) {
            --skipDepth_;
        } else if (valueDepth_ > 0) {
            // The stack replaces its top `n` elements, or `n` keys with their values, by one
            // finished container. This must come before the depth is lowered, since reaching zero
            // releases the result.
            if (kind == Kind::list) {
                values_.push_array(n);
            } else {
                values_.push_object(n);
            }
            endValueContainer();
        } else {
            frames_.pop_back();
        }
    }

    // The destination of the value that starts now.
    Slot next() {
        // The root is handed out once and left empty.
        if (frames_.empty()) return std::exchange(root_, Slot{});
        Frame& frame = frames_.back();
        if (frame.ops->kind == Kind::list) {
            // Counted before the element is made, so path() finds the current index at `elements`
            // - 1. Growing the list may move earlier elements, but their frames are gone by then.
            ++frame.elements;
            return frame.ops->element(frame);
        }
        // Emptied on use, so that a destination serves one value only.
        return std::exchange(pending_, Slot{});
    }

    // Looks through optionals: null empties one, any other value engages it.
    static bool resolve(Slot& slot, bool isNull) {
        // A loop, because optionals can nest; null empties the outermost. Engaging puts in a fresh
        // value, so earlier content is lost even if the new value then proves to be of the wrong
        // kind.
        while (slot.ops != nullptr && slot.ops->kind == Kind::optional) {
            if (isNull) {
                slot.ops->reset(slot.target);
                return false;
            }
            slot = slot.ops->engage(slot.target);
        }
        return slot.ops != nullptr;
    }

    void scalar(const Scalar& value) {
        if (skipDepth_ > 0 || valueDepth_ > 0) return;
        Slot slot = next();
        if (!resolve(slot, value.kind == Scalar::Kind::null)) return;
        // A JSON value destination has no `scalar` operation to call, so it is dealt with before
        // the call below.
        if (slot.ops->kind == Kind::value) {
            auto& out = *static_cast<boost::json::value*>(slot.target);
            switch (value.kind) {
                case Scalar::Kind::null:
                    out = nullptr;
                    break;
                case Scalar::Kind::boolean:
                    out = value.boolean;
                    break;
                case Scalar::Kind::int64:
                    out = value.int64;
                    break;
                case Scalar::Kind::uint64:
                    out = value.uint64;
                    break;
                case Scalar::Kind::number:
                    out = value.number;
                    break;
                case Scalar::Kind::string:
                    out = boost::json::string_view(value.text.data(), value.text.size());
                    break;
            }
            return;
        }
        // Null is accepted quietly by most destinations: an integer holding 5 keeps its 5, while a
        // list or map is cleared.
        switch (slot.ops->scalar(slot.target, value)) {
            case Outcome::ok:
                return;
            case Outcome::mismatch:
                mismatch(*slot.ops, describe(value));
                return;
            case Outcome::invalidBase64:
                fail("invalid base64 text at " + path());
                return;
        }
    }

    bool beginContainer(Kind kind, std::string_view found) {
        if (skipDepth_ > 0) {
            // Nested containers are counted so that skipping ends at the matching close and not at
            // the first one.
            ++skipDepth_;
            return true;
        }
        if (valueDepth_ > 0) {
            ++valueDepth_;
            return true;
        }
        Slot slot = next();
        if (!resolve(slot, false)) {
            skipDepth_ = 1;
            return true;
        }
        if (slot.ops->kind == Kind::value) {
            valueTarget_ = static_cast<boost::json::value*>(slot.target);
            // Building in the target's own storage lets the finished value be moved into it
            // instead of copied.
            values_.reset(valueTarget_->storage());
            valueDepth_ = 1;
            return true;
        }
        const bool fits = kind == Kind::list
                              ? slot.ops->kind == Kind::list
                              : slot.ops->kind == Kind::record || slot.ops->kind == Kind::map;
        if (!fits) {
            // Reported before a frame is pushed, so the path names this value's own place.
            mismatch(*slot.ops, found);
            skipDepth_ = 1;
            return true;
        }
        // Only lists have `begin`, so they drop their old elements. Records and maps keep what
        // they held, and the input is laid over it.
        if (slot.ops->begin != nullptr) slot.ops->begin(slot.target);
        frames_.push_back(Frame{.target = slot.target, .ops = slot.ops});
        return true;
    }

    void endValueContainer() {
        // Zero means the outermost container has closed, and the stack then holds exactly that one
        // value.
        if (--valueDepth_ == 0) *valueTarget_ = values_.release();
    }

    static std::string describe(const Scalar& value) {
        switch (value.kind) {
            case Scalar::Kind::null:
                return "null";
            case Scalar::Kind::boolean:
                return value.boolean ? "true" : "false";
            case Scalar::Kind::string:
                return "a string";
            default:
                // The number is quoted as it was written: 300 for an 8-bit integer reads "the
                // number 300", and 1e2 stays "1e2".
                return "the number " + std::string(value.text);
        }
    }

    // Where the value being decoded sits: "$", "$[0].key", "$.metadata[\"a b\"]".
    std::string path() const {
        std::string text = "$";
        for (const Frame& frame : frames_) {
            switch (frame.ops->kind) {
                case Kind::list:
                    text += '[';
                    // At least one element has begun when a path is asked for, since next() runs
                    // before any mismatch is reported.
                    text += std::to_string(frame.elements - 1);
                    text += ']';
                    break;
                case Kind::record:
                    appendPathKey(text, frame.member);
                    break;
                default:
                    appendPathKey(text, frame.key);
                    break;
            }
        }
        return text;
    }

    void mismatch(const Ops& expected, std::string_view found) {
        // The first mismatch is kept. Leaving early also avoids building a path for each later
        // one.
        if (error_) return;
        std::string text = "wrong JSON value at " + path() + ": expected ";
        text += expected.expected;
        text += ", found ";
        text += found;
        error_ = Error::New(std::move(text));
    }

    void fail(std::string text) {
        if (!error_) error_ = Error::New(std::move(text));
    }

    Slot root_;
    // Destination of the member whose key came last, until next() takes it.
    Slot pending_;
    // The containers being filled, outermost first; eight levels fit without a heap allocation.
    boost::container::small_vector<Frame, 8> frames_;
    // Open containers being skipped, and below it those being collected as a JSON value. At most
    // one of the two counts is above zero, and while either is, `frames_` does not change.
    std::size_t skipDepth_ = 0;
    std::size_t valueDepth_ = 0;
    // Meaningful only while `valueDepth_` is above zero.
    boost::json::value* valueTarget_ = nullptr;
    boost::json::value_stack values_;
    std::string pieces_;  // a key or string that arrives in parts
    std::string number_;  // a number that arrives in parts
    bool outOfRange_ = false;
    Error error_;
};

Error parseError(std::string_view bytes, std::size_t offset, const error_code& ec,
                 bool outOfRange) {
    std::string text = "invalid JSON at offset " + std::to_string(offset) + ": ";
    // Tested first, because the code that comes with it is a general one that says nothing about
    // numbers.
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
        // Printable ASCII is shown as itself, anything else in hexadecimal: a byte of value 7
        // reads "unexpected byte 0x07".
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

Error decodeInto(std::string_view bytes, Slot root) {
    boost::json::parse_options options;
    options.max_depth = kMaxDepth;
    // Declared before the parser, so it is still there when the parser and its value stack are
    // destroyed.
    alignas(std::max_align_t) unsigned char scratch[1024];
    boost::json::basic_parser<EventDecoder> parser(options, root, scratch, sizeof scratch);
    error_code ec;
    // `false` says that no more input follows, so a value that breaks off is an error and not a
    // pause.
    const std::size_t consumed = parser.write_some(false, bytes.data(), bytes.size(), ec);
    // The parser stops after one complete value without complaint; in "1 2" the second number is
    // what remains.
    if (!ec && consumed < bytes.size()) ec = boost::json::error::extra_data;
    // Invalid JSON outranks a stored mismatch, even one that came earlier in the input.
    if (ec) return parseError(bytes, consumed, ec, parser.handler().outOfRange());
    return parser.handler().takeError();
}

Error unexpected(const std::exception& e) {
    return Error::New(std::string("JSON codec failure: ") + e.what());
}

}  // namespace detail

const Codec& Strict() {
    // Built on the first call; the language makes concurrent first calls wait, and callers share
    // the one object.
    static const Codec codec(
        Config{.escapeHTML = true, .sortKeys = true, .floats = FloatFormat::shortest});
    return codec;
}

const Codec& Fast() {
    // Shared in the same way. Six decimals lose precision: 0.1234567 is written as 0.123457.
    static const Codec codec(
        Config{.escapeHTML = false, .sortKeys = false, .floats = FloatFormat::sixDecimals});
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
