#include "safetensors/json_bounded_errors.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "safetensors/message_text.hpp"

namespace vornak {

namespace {

constexpr unsigned end_of_text = 256;  // what byte() reads past the end

bool is_digit(unsigned c) { return c >= '0' && c <= '9'; }
bool is_hex(unsigned c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

enum class Token : uint8_t {
    begin_array, end_array, begin_object, end_object, name_separator, value_separator,
    literal_true, literal_false, literal_null, string, number,  // the values that are no containers
    end_of_input, error,
};

// Token names as the library's messages write them.
const char* token_name(Token token) {
    static constexpr const char* names[] = {"'['", "']'", "'{'", "'}'", "':'", "','", "true literal",
                                            "false literal", "null literal", "string literal", "number literal",
                                            "end of input", "<parse error>"};
    return names[static_cast<size_t>(token)];
}

std::string control_character_problem(unsigned c) {
    static constexpr const char* names[] = {"NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL",
                                            "BS",  "HT",  "LF",  "VT",  "FF",  "CR",  "SO",  "SI",
                                            "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB",
                                            "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};
    char code[8];
    std::snprintf(code, sizeof code, "%.4X", c);
    std::string problem = std::string("invalid string: control character U+") + code + " (" + names[c] +
                          ") must be escaped to \\u" + code;
    if (c >= '\b' && c <= '\r' && c != '\v') problem += std::string(" or \\") + "btn?fr"[c - '\b'];
    return problem;
}

// Whether the library's conversion of a number that follows the grammar, in
// its digit runs, gives an infinite double (its out_of_range.406).
bool overflows_double(std::string_view integer, std::string_view fraction, std::string_view exponent,
                      bool negative_exponent) {
    if (fraction.empty() && exponent.empty() && integer.size() < 309) return false;  // below 1e308
    // strtod on 0.<digits> times ten to `magnitude`, the digits from the first
    // significant one. Every boundary between doubles has fewer than 800
    // significant digits, so the first 800, and a 1 standing for any non-zero
    // digit after them, round as the whole number does.
    const size_t lead = integer.find_first_not_of('0');
    const size_t zeros = lead == std::string_view::npos ? fraction.find_first_not_of('0') : 0;
    if (zeros == std::string_view::npos) return false;  // zero
    int64_t power = 0;
    for (const char c : exponent) power = std::min<int64_t>(power * 10 + (c - '0'), 1'000'000'000);
    const int64_t magnitude = (negative_exponent ? -power : power) - static_cast<int64_t>(zeros) +
                              static_cast<int64_t>(lead == std::string_view::npos ? 0 : integer.size() - lead);
    if (magnitude != 309) return magnitude > 309;  // below 1e308, or at least 1e309
    std::string mantissa;
    bool sticky = false;
    for (const std::string_view run : {lead == std::string_view::npos ? std::string_view() : integer.substr(lead),
                                       fraction.substr(zeros)}) {
        const size_t kept = std::min(run.size(), 800 - std::min<size_t>(mantissa.size(), 800));
        mantissa.append(run.substr(0, kept));
        sticky = sticky || run.find_first_not_of('0', kept) != std::string_view::npos;
    }
    if (sticky) mantissa += '1';
    const int64_t exponent_of_last = magnitude - static_cast<int64_t>(mantissa.size());
    mantissa += 'e';  // and no decimal point, so the locale does not matter
    mantissa += std::to_string(exponent_of_last);
    return !std::isfinite(std::strtod(mantissa.c_str(), nullptr));
}

// The deepest nesting of brackets outside strings, over a text that need not
// be valid.
size_t lexical_depth(std::string_view text) {
    size_t depth = 0, deepest = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;  // an escaped character
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

// The library's lexer and parser, reduced to what decides their verdict and
// their message. Positions follow the library's: `read_` counts the bytes it
// has read after the last token, the end of the text counting as one.
class Checker {
public:
    Checker(std::string_view text, size_t max_depth) : text_(text), max_depth_(max_depth) {}

    JsonCheck run() {
        if (byte(0) == 0xEF) {  // a byte order mark, which the library skips
            next_ = byte(1) != 0xBB ? 1 : byte(2) != 0xBF ? 2 : 3;
            if (next_ < 3) return fail(next_, "invalid BOM; must be 0xEF 0xBB 0xBF if given"), failed("value", "");
        }
        std::vector<bool> in_array;  // per container holding a member: an array, else an object
        size_t depth = 0;
        for (scan();;) {
            // A value starts at the current token.
            if (token_ == Token::begin_array || token_ == Token::begin_object) {
                if (in_array.size() >= max_depth_) return {max_depth_ + 1, std::nullopt};
                depth = std::max(depth, in_array.size() + 1);
                const bool array = token_ == Token::begin_array;
                if (scan() != (array ? Token::end_array : Token::end_object)) {
                    if (!array) {
                        if (auto failure = read_key()) return std::move(*failure);
                    }
                    in_array.push_back(array);
                    continue;
                }
            } else if (token_ == Token::error) {
                return failed("value", "");
            } else if (token_ == Token::number && overflows_) {
                return failed("value", "", 406);
            } else if (token_ < Token::literal_true || token_ > Token::number) {
                return failed("value", "'[', '{', or a literal");
            }
            // The value ended, and so do the containers closed after it.
            for (;;) {
                if (in_array.empty()) {
                    if (scan() != Token::end_of_input) return failed("value", "end of input");
                    // The library stops at a zero byte: nesting after it still counts.
                    return {read_ <= text_.size() ? lexical_depth(text_) : depth, std::nullopt};
                }
                const bool array = in_array.back();
                if (scan() == Token::value_separator) break;
                if (token_ != (array ? Token::end_array : Token::end_object))
                    return array ? failed("array", "']'") : failed("object", "'}'");
                in_array.pop_back();
            }
            scan();
            if (!in_array.back()) {
                if (auto failure = read_key()) return std::move(*failure);
            }
        }
    }

private:
    unsigned byte(size_t i) const { return i < text_.size() ? static_cast<unsigned char>(text_[i]) : end_of_text; }

    Token fail(size_t at, std::string problem) {
        read_ = at + 1;  // the library has read the failing byte, or the end
        problem_ = std::move(problem);
        return token_ = Token::error;
    }

    Token scan() {
        while (next_ < text_.size() && is_whitespace(text_[next_])) ++next_;
        const size_t at = next_++;
        read_ = next_;
        switch (byte(at)) {
        case '[': return token_ = Token::begin_array;
        case ']': return token_ = Token::end_array;
        case '{': return token_ = Token::begin_object;
        case '}': return token_ = Token::end_object;
        case ':': return token_ = Token::name_separator;
        case ',': return token_ = Token::value_separator;
        case 't': return literal("true", Token::literal_true);
        case 'f': return literal("false", Token::literal_false);
        case 'n': return literal("null", Token::literal_null);
        case '"': stretch_ = at; return scan_string(at + 1);
        case '-': case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
            stretch_ = at;
            return scan_number(at);
        case '\0': case end_of_text: return token_ = Token::end_of_input;
        default: return fail(at, "invalid literal");
        }
    }

    Token literal(std::string_view word, Token token) {
        for (size_t i = 1; i < word.size(); ++i, ++next_)
            if (byte(next_) != static_cast<unsigned char>(word[i])) return fail(next_, "invalid literal");
        read_ = next_;
        return token_ = token;
    }

    // The code unit of the escape at text[at] (a backslash, 'u' and four hex
    // digits), else -1 after failing where the library does, with
    // `not_escape` if it is no such escape.
    long escape(size_t at, const char* not_escape) {
        if (byte(at) != '\\') return fail(at, not_escape), -1;
        if (byte(at + 1) != 'u') return fail(at + 1, not_escape), -1;
        long unit = 0;
        for (size_t i = at + 2; i < at + 6; ++i) {
            const unsigned c = byte(i);
            if (!is_hex(c)) return fail(i, "invalid string: '\\u' must be followed by 4 hex digits"), -1;
            unit = unit * 16 + (is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
        }
        return unit;
    }

    Token scan_string(size_t i) {
        static constexpr const char* no_low = "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF";
        static constexpr const char* ill_formed = "invalid string: ill-formed UTF-8 byte";
        for (;;) {
            const unsigned c = byte(i);
            if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
                ++i;
            } else if (c == '"') {
                next_ = read_ = i + 1;
                return token_ = Token::string;
            } else if (c == end_of_text) {
                return fail(i, "invalid string: missing closing quote");
            } else if (c < 0x20) {
                return fail(i, control_character_problem(c));
            } else if (c == '\\') {
                switch (byte(i + 1)) {
                case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': i += 2; continue;
                case 'u': break;
                default: return fail(i + 1, "invalid string: forbidden character after backslash");
                }
                const long unit = escape(i, "");
                if (unit < 0) return token_;
                i += 6;
                if (unit >= 0xDC00 && unit <= 0xDFFF)
                    return fail(i - 1, "invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF");
                if (unit < 0xD800 || unit > 0xDBFF) continue;
                const long low = escape(i, no_low);
                if (low < 0) return token_;
                i += 6;
                if (low < 0xDC00 || low > 0xDFFF) return fail(i - 1, no_low);
            } else {
                // A well-formed UTF-8 sequence: no overlong forms, surrogates
                // or code points past U+10FFFF.
                if (c < 0xC2 || c > 0xF4) return fail(i, ill_formed);
                const size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
                unsigned low = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
                unsigned high = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
                for (size_t k = 1; k < length; ++k, low = 0x80, high = 0xBF)
                    if (byte(i + k) < low || byte(i + k) > high) return fail(i + k, ill_formed);
                i += length;
            }
        }
    }

    Token scan_number(size_t start) {
        const auto digits_from = [&](size_t i) {
            while (is_digit(byte(i))) ++i;
            return i;
        };
        size_t i = start + (text_[start] == '-');
        if (!is_digit(byte(i))) return fail(i, "invalid number; expected digit after '-'");
        const size_t integer = i;
        i = byte(i) == '0' ? i + 1 : digits_from(i);
        const std::string_view integer_digits = text_.substr(integer, i - integer);
        std::string_view fraction, exponent;
        if (byte(i) == '.') {
            const size_t from = ++i;
            if (!is_digit(byte(i))) return fail(i, "invalid number; expected digit after '.'");
            i = digits_from(i);
            fraction = text_.substr(from, i - from);
        }
        const bool negative_exponent = (byte(i) == 'e' || byte(i) == 'E') && byte(i + 1) == '-';
        if (byte(i) == 'e' || byte(i) == 'E') {
            const bool sign = byte(++i) == '+' || byte(i) == '-';
            if (!is_digit(byte(i += sign)))
                return fail(i, sign ? "invalid number; expected digit after exponent sign"
                                    : "invalid number; expected '+', '-', or digit after exponent");
            const size_t from = i;
            i = digits_from(i);
            exponent = text_.substr(from, i - from);
        }
        next_ = read_ = i;  // the library puts back the byte after the number
        overflows_ = overflows_double(integer_digits, fraction, exponent, negative_exponent);
        return token_ = Token::number;
    }

    // An object member's key and ':', from the current token on, then the
    // token after them; the failure if they are not there.
    std::optional<JsonCheck> read_key() {
        if (token_ != Token::string) return failed("object key", "string literal");
        if (scan() != Token::name_separator) return failed("object separator", "':'");
        scan();
        return std::nullopt;
    }

    JsonCheck failed(std::string_view context, std::string_view expected, int id = 101) const {
        JsonFailure failure;
        failure.id = id;
        failure.context = context;
        failure.expected = expected;
        failure.quotes = token_ == Token::error;
        failure.problem = failure.quotes ? problem_ : std::string("unexpected ") + token_name(token_);
        failure.stretch_begin = stretch_;
        failure.stretch_end = std::min(read_, text_.size());
        const std::string_view seen = text_.substr(0, failure.stretch_end);
        failure.line = 1 + static_cast<size_t>(std::count(seen.begin(), seen.end(), '\n'));
        const size_t line_start = seen.rfind('\n') + 1;  // 0 on the first line
        // The library counts the line break it put back after a number, but
        // not the column before it.
        const bool put_back_line_break = token_ == Token::number && byte(read_) == '\n';
        failure.column = put_back_line_break ? 0 : read_ - line_start;
        return {lexical_depth(text_), std::move(failure)};
    }

    std::string_view text_;
    size_t max_depth_;
    size_t next_ = 0;     // the next byte to read
    size_t read_ = 0;
    size_t stretch_ = 0;  // where the last string or number began
    Token token_ = Token::end_of_input;
    std::string problem_;     // of an error token
    bool overflows_ = false;  // of a number token
};

}  // namespace

JsonCheck check_json(std::string_view text, size_t max_depth) { return Checker(text, max_depth).run(); }

std::string json_error_message(std::string_view text, const JsonFailure& failure, size_t quote_limit) {
    const size_t length = failure.stretch_length();
    std::string quote = "'";
    for (const char c : utf8_prefix(text.substr(failure.stretch_begin, length), quote_limit)) {
        const auto byte = static_cast<unsigned char>(c);
        char shown[16] = {c};  // control characters as the library writes them
        if (byte <= 0x1F) std::snprintf(shown, sizeof shown, "<U+%.4X>", byte);
        quote += shown;
    }
    quote += length > quote_limit ? "...'" + length_note(length) : "'";
    if (failure.id == 406) return "[json.exception.out_of_range.406] number overflow parsing " + quote;
    std::string message = "[json.exception.parse_error.101] parse error at line " + std::to_string(failure.line) +
                          ", column " + std::to_string(failure.column) + ": syntax error while parsing " +
                          std::string(failure.context) + " - " + failure.problem;
    if (failure.quotes) message += "; last read: " + quote;
    if (!failure.expected.empty()) message += "; expected " + std::string(failure.expected);
    return message;
}

}  // namespace vornak
