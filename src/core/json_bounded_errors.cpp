#include "json_bounded_errors.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "message_text.hpp"

namespace vornak {

using nlohmann::json;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_number_char(char c) { return is_digit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

// The whitespace the library skips between tokens.
bool is_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code unit of the escape \uXXXX at text[at], or -1 if there is none.
long escaped_code_unit(std::string_view text, size_t at) {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
    long unit = 0;
    for (size_t i = at + 2; i < at + 6; ++i) {
        const int digit = hex_value(text[i]);
        if (digit < 0) return -1;
        unit = unit * 16 + digit;
    }
    return unit;
}

// The length of the well-formed UTF-8 sequence that starts with the byte
// text[at] >= 0x80 (the ranges of Unicode's table of well-formed sequences:
// no overlong forms, surrogates or code points past U+10FFFF), or 0.
size_t utf8_sequence_length(std::string_view text, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned lead = byte(at);
    size_t length = 0;
    unsigned second_low = 0x80, second_high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) second_low = 0xA0;
        if (lead == 0xED) second_high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) second_low = 0x90;
        if (lead == 0xF4) second_high = 0x8F;
    } else {
        return 0;
    }
    if (length > text.size() - at) return 0;
    if (byte(at + 1) < second_low || byte(at + 1) > second_high) return 0;
    for (size_t i = 2; i < length; ++i)
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
    return length;
}

// The length of the piece of string content at text[at] that the library
// accepts anywhere inside a string: a character other than '"', '\' and the
// control characters, an escape sequence (a surrogate pair as one piece), or
// a well-formed UTF-8 sequence. 0 at the closing quote, and wherever the
// library might fail.
size_t valid_string_piece(std::string_view text, size_t at) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c == '"' || c < 0x20) return 0;
    if (c >= 0x80) return utf8_sequence_length(text, at);
    if (c != '\\') return 1;
    if (at + 1 >= text.size()) return 0;
    switch (text[at + 1]) {
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        return 2;
    case 'u': {
        const long unit = escaped_code_unit(text, at);
        if (unit < 0xD800 || unit > 0xDFFF) return unit < 0 ? 0 : 6;
        if (unit >= 0xDC00) return 0;  // a low surrogate first
        const long low = escaped_code_unit(text, at + 6);
        return low >= 0xDC00 && low <= 0xDFFF ? 12 : 0;
    }
    default:
        return 0;
    }
}

// A number token as the library's lexer reads it from text[start] ('-' or a
// digit): the longest prefix that follows the grammar, in its parts.
struct NumberToken {
    bool negative = false;
    std::string_view integer, fraction, exponent;  // digit runs
    char point = 0, exponent_mark = 0, exponent_sign = 0;  // 0 where absent
    size_t end = 0;         // one past the last character of the grammar read
    bool complete = false;  // else the library fails at text[end], or at the end of the text
    // One past the last character the library reads into the token: a
    // failing character belongs to it.
    size_t read_end(std::string_view text) const { return complete || end == text.size() ? end : end + 1; }
};

NumberToken read_number(std::string_view text, size_t start) {
    NumberToken number;
    size_t i = start;
    const auto digits_from = [&](size_t from) {
        while (i < text.size() && is_digit(text[i])) ++i;
        return text.substr(from, i - from);
    };
    const auto at = [&](size_t k) { return k < text.size() ? text[k] : '\0'; };
    if (at(i) == '-') number.negative = true, ++i;
    if (at(i) == '0') {
        number.integer = text.substr(i++, 1);
    } else if (is_digit(at(i))) {
        number.integer = digits_from(i);
    } else {
        number.end = i;
        return number;
    }
    if (at(i) == '.') {
        number.point = text[i++];
        number.fraction = digits_from(i);
        if (number.fraction.empty()) {
            number.end = i;
            return number;
        }
    }
    if (at(i) == 'e' || at(i) == 'E') {
        number.exponent_mark = text[i++];
        if (at(i) == '+' || at(i) == '-') number.exponent_sign = text[i++];
        number.exponent = digits_from(i);
        if (number.exponent.empty()) {
            number.end = i;
            return number;
        }
    }
    number.end = i;
    number.complete = true;
    return number;
}

// Whether the library's conversion of a complete number gives an infinite
// double (its out_of_range.406). Only the first significant digits and
// whether any later one is non-zero decide how the value rounds, since every
// boundary between doubles has fewer than 800 significant digits.
bool overflows_double(const NumberToken& number) {
    constexpr size_t kept_digits = 800;
    std::string mantissa;
    int64_t leading_zeros = 0;
    bool sticky = false;
    for (const std::string_view run : {number.integer, number.fraction}) {
        for (const char c : run) {
            if (mantissa.empty() && c == '0') ++leading_zeros;
            else if (mantissa.size() < kept_digits) mantissa += c;
            else sticky = sticky || c != '0';
        }
    }
    if (mantissa.empty()) return false;  // zero
    if (sticky) mantissa += '1';
    constexpr int64_t saturated = 1'000'000'000;
    int64_t exponent = 0;
    for (const char c : number.exponent) exponent = std::min(exponent * 10 + (c - '0'), saturated);
    if (number.exponent_sign == '-') exponent = -exponent;
    // The value is 0.<mantissa> times ten to this power.
    const int64_t magnitude = static_cast<int64_t>(number.integer.size()) - leading_zeros + exponent;
    if (magnitude > 400) return true;
    if (magnitude < -400) return false;
    // No decimal point, so the locale does not matter.
    const std::string scientific =
        mantissa + "e" + std::to_string(magnitude - static_cast<int64_t>(mantissa.size()));
    return !std::isfinite(std::strtod(scientific.c_str(), nullptr));
}

// The length of `chars` as the library quotes them: control characters as
// "<U+001F>".
size_t quoted_length(std::string_view chars) {
    size_t length = 0;
    for (const char c : chars) length += static_cast<unsigned char>(c) <= 0x1F ? 8 : 1;
    return length;
}

// The text as the library is to see it, one character at a time: each string
// token that grows past max_quoted_token characters loses the valid pieces
// that follow, up to its closing quote or the first piece that may fail; each
// longer number token is replaced by a short one that fails, or overflows, as
// it does. The library then fails where it fails on the real text, on the
// same kind of token, with the same message but for positions and the
// shortened token, which this reader tracks so that they can be put right.
//
// The library quotes not just a token but all it read since the last string
// or number began (or since the start): whitespace, brackets, commas and
// literals between tokens too. Once that stretch has grown past
// max_quoted_token characters, whitespace runs are cut to their first
// character (which still parts two numbers), and elements of an array that
// hold only literals, arrays and empty objects are left out whole, from the
// comma before them: the parser is in the same state after them as before.
class ShortenedText {
public:
    // What the library read since its last string or number began.
    struct Token {
        size_t start = 0;          // in the real text
        size_t handed_out = 0;     // characters given to the library
        size_t quoted_length = 0;  // their length as the library quotes them
        bool shortened = false;
    };

    explicit ShortenedText(std::string_view text) : text_(text) {}

    // The library's input adapter moves on right after taking a character;
    // moving on only when it asks for the next one keeps everything below
    // about the characters it has taken.
    bool at_end() {
        settle();
        return at_end_;
    }
    const char& current() {
        settle();
        return current_;
    }
    void move_on() { moving_on_ = true; }

private:
    void settle() {
        if (moving_on_) {
            moving_on_ = false;
            advance();
        }
    }

    void advance() {
        if (pending_ < substitute_.size()) {
            hand_out(substitute_[pending_], substitute_origin_[pending_]);
            ++pending_;
            return;
        }
        if (next_ < text_.size() && in_string_) return advance_in_string();
        if (token_.handed_out >= max_quoted_token) leave_out_between_tokens();
        if (next_ >= text_.size()) return finish();
        const char c = text_[next_];
        if (c == '"') {
            begin_token();
            in_string_ = true;
            hand_out_next();
        } else if (c == '-' || is_digit(c)) {
            begin_number();
        } else {
            follow_structure(c);
            hand_out_next();
        }
    }

public:
    // What the library would quote if it failed now. (The library takes the
    // characters handed out, and fails at the last one, or at the end.)
    const Token& token() const { return token_; }
    // The last number token the library has read whole, and its length in
    // the real text: not the one whose first character it has just taken
    // to see where the one before ends.
    const Token& last_number() const { return pending_ == 1 ? previous_number_ : number_; }
    size_t last_number_length() const { return pending_ == 1 ? previous_number_length_ : number_length_; }
    // Characters of the real text up to the last one handed out (all of it
    // at the end), and how many of them the library did not see: in all,
    // as line breaks, and on the current line (its column's shift, which
    // is negative where the library's line began earlier).
    size_t consumed() const { return consumed_; }
    size_t unseen() const { return consumed_ - handed_out_; }
    size_t unseen_lines() const { return unseen_lines_; }
    std::ptrdiff_t unseen_on_line() const {
        return static_cast<std::ptrdiff_t>(consumed_ - real_line_start_) -
               static_cast<std::ptrdiff_t>(handed_out_ - library_line_start_);
    }

    // The iterator type the library reads through; copies share the reader.
    class Iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = char;
        using difference_type = std::ptrdiff_t;
        using pointer = const char*;
        using reference = const char&;

        Iterator() = default;  // the end
        explicit Iterator(ShortenedText& text) : text_(&text) {}
        reference operator*() const { return text_->current(); }
        Iterator& operator++() {
            text_->move_on();
            return *this;
        }
        bool operator==(const Iterator& other) const { return at_end() == other.at_end(); }
        bool operator!=(const Iterator& other) const { return !(*this == other); }

    private:
        bool at_end() const { return text_ == nullptr || text_->at_end(); }
        ShortenedText* text_ = nullptr;
    };

private:
    void finish() {
        at_end_ = true;
        consumed_ = text_.size();
    }

    void begin_token() {
        token_ = Token{next_, 0, 0, false};
    }

    void hand_out(char c, size_t origin) {
        current_ = c;
        consumed_ = origin + 1;
        ++handed_out_;
        ++token_.handed_out;
        token_.quoted_length += quoted_length(std::string_view(&c, 1));
        if (c == '\n') {
            real_line_start_ = consumed_;
            library_line_start_ = handed_out_;
        }
    }

    void hand_out_next() {
        const size_t at = next_++;
        hand_out(text_[at], at);
    }

    // Follows the parser between strings and numbers, as far as leaving
    // out needs: which container it is in, and whether a value just ended.
    void follow_structure(char c) {
        if (is_whitespace(c)) return;
        if (!literal_rest_.empty()) {
            if (c != literal_rest_.front()) return lose_track();
            literal_rest_.remove_prefix(1);
            after_value_ = literal_rest_.empty();
            return;
        }
        after_value_ = false;
        switch (c) {
        case '[': case '{':
            in_array_.push_back(c == '[');
            return;
        case ']': case '}':
            if (!in_array_.empty()) in_array_.pop_back();
            after_value_ = true;
            return;
        case ',': case ':':
            return;
        case 't': literal_rest_ = "rue"; return;
        case 'f': literal_rest_ = "alse"; return;
        case 'n': literal_rest_ = "ull"; return;
        default:
            return lose_track();  // the library fails here
        }
    }

    // Nothing is left out once the library may be failing.
    void lose_track() {
        tracking_ = false;
        literal_rest_ = {};
        after_value_ = false;
    }

    // Leaves out, at the next character, what the parser does not need to
    // fail where it fails on the real text.
    void leave_out_between_tokens() {
        while (tracking_ && next_ < text_.size()) {
            const char c = text_[next_];
            // current_: the last character handed out.
            if (is_whitespace(c) && is_whitespace(current_)) {
                leave_out(next_ + 1);
            } else if (c == ',' && after_value_ && !in_array_.empty() && in_array_.back()) {
                const size_t end = end_of_plain_element(next_);
                if (end == std::string_view::npos) return;
                leave_out(end);
            } else {
                return;
            }
        }
    }

    void leave_out(size_t end) {
        for (; next_ < end; ++next_) {
            if (text_[next_] == '\n') {
                ++unseen_lines_;
                real_line_start_ = next_ + 1;
            }
        }
        token_.shortened = true;
    }

    // Where the array element after the comma at text_[comma] ends (at the
    // next ',' or ']' of the array, whitespace before it included) if it is
    // valid and holds only literals, arrays and empty objects; else npos.
    // Strings and numbers end the library's stretch anyway, and an element
    // longer than max_plain_element is looked into instead, which bounds the
    // work of looking ahead.
    size_t end_of_plain_element(size_t comma) const {
        constexpr size_t max_plain_element = 4096;
        const size_t limit = std::min(text_.size(), comma + max_plain_element);
        const auto skip_whitespace = [&](size_t i) {
            while (i < limit && is_whitespace(text_[i])) ++i;
            return i;
        };
        const auto literal_at = [&](size_t i) -> size_t {
            for (const std::string_view literal : {"true", "false", "null"})
                if (text_.substr(i, literal.size()) == literal) return literal.size();
            return 0;
        };
        size_t depth = 0;  // arrays open inside the element
        size_t i = comma + 1;
        for (;;) {
            // A value is expected at i.
            i = skip_whitespace(i);
            if (i >= limit) return std::string_view::npos;
            if (text_[i] == '[' || text_[i] == '{') {
                const char close = text_[i] == '[' ? ']' : '}';
                const size_t inner = skip_whitespace(i + 1);
                if (inner < limit && text_[inner] == close) {
                    i = inner + 1;
                } else if (close == ']') {
                    ++depth;
                    i = inner;
                    continue;
                } else {
                    return std::string_view::npos;
                }
            } else if (const size_t length = literal_at(i)) {
                i += length;
            } else {
                return std::string_view::npos;
            }
            // A value ended before i: close the arrays that end here.
            for (;;) {
                i = skip_whitespace(i);
                if (i >= limit) return std::string_view::npos;
                if (depth == 0) return text_[i] == ',' || text_[i] == ']' ? i : std::string_view::npos;
                if (text_[i] == ',') break;
                if (text_[i] != ']') return std::string_view::npos;
                --depth;
                ++i;
            }
            ++i;  // past the comma inside the element
        }
    }

    void advance_in_string() {
        if (piece_left_ == 0 && !failing_) {
            if (token_.handed_out >= max_quoted_token) {
                while (const size_t piece = valid_string_piece(text_, next_)) {
                    next_ += piece;
                    token_.shortened = true;
                    if (next_ == text_.size()) return finish();  // the library: missing closing quote
                }
            }
            if (text_[next_] == '"') {
                in_string_ = false;
                after_value_ = true;
                return hand_out_next();
            }
            piece_left_ = valid_string_piece(text_, next_);
            // The library fails within the next few characters: hand them
            // out unchanged, still finding the end of the string in case it
            // does not.
            failing_ = piece_left_ == 0;
        }
        const char c = text_[next_];
        if (failing_) {
            if (escaped_) escaped_ = false;
            else if (c == '\\') escaped_ = true;
            else if (c == '"') in_string_ = failing_ = false, after_value_ = true;
        } else {
            --piece_left_;
        }
        hand_out_next();
    }

    void begin_number() {
        const NumberToken number = read_number(text_, next_);
        const size_t start = next_, end = number.read_end(text_);
        begin_token();
        token_.shortened = end - start > max_quoted_token;
        substitute_.clear();
        substitute_origin_.clear();
        pending_ = 0;
        const auto add = [&](char c, size_t origin) {
            substitute_ += c;
            substitute_origin_.push_back(origin);
        };
        if (!token_.shortened) {
            for (size_t i = start; i < end; ++i) add(text_[i], i);
        } else if (number.complete) {
            // A number with the same first characters (the library may stop
            // at the first, reading the token before), then an exponent that
            // makes it zero or past the largest double. It ends expecting
            // digits only, as the real one does.
            std::string stand_in(text_.substr(start, number.negative ? 2 : 1));
            stand_in += overflows_double(number) ? "e999" : "e0";
            for (size_t i = 0; i < stand_in.size(); ++i)
                add(stand_in[i], i + 1 < stand_in.size() ? start + i : end - 1);
        } else {
            // The same parts, each run of digits cut short, then the failing
            // character.
            constexpr size_t kept_digits = 16;
            const auto add_run = [&](std::string_view run) {
                if (run.empty()) return;
                const size_t from = static_cast<size_t>(run.data() - text_.data());
                for (size_t i = 0; i < std::min(run.size(), kept_digits); ++i) add(run[i], from + i);
            };
            const auto add_mark = [&](char mark, std::string_view before) {
                // The mark stands just after the run before it.
                if (mark) add(mark, static_cast<size_t>(before.data() - text_.data()) + before.size());
            };
            if (number.negative) add('-', start);
            add_run(number.integer);
            add_mark(number.point, number.integer);
            if (number.point) add_run(number.fraction);
            const std::string_view before_exponent = number.point ? number.fraction : number.integer;
            add_mark(number.exponent_mark, before_exponent);
            if (number.exponent_sign)
                add(number.exponent_sign, static_cast<size_t>(before_exponent.data() - text_.data()) +
                                              before_exponent.size() + 1);
            add_run(number.exponent);
            if (end > number.end) add(text_[number.end], number.end);
        }
        previous_number_ = number_;
        previous_number_length_ = number_length_;
        number_ = Token{start, substitute_.size(), quoted_length(substitute_), token_.shortened};
        number_length_ = end - start;
        next_ = end;
        literal_rest_ = {};
        after_value_ = number.complete;
        if (!number.complete) lose_track();
        advance();
    }

    std::string_view text_;
    size_t next_ = 0;  // the next character of the real text to look at
    char current_ = 0;
    bool at_end_ = false;
    bool moving_on_ = true;

    bool in_string_ = false;
    size_t piece_left_ = 0;  // characters of the current valid piece still to hand out
    bool failing_ = false;   // the string holds something the library may reject
    bool escaped_ = false;

    Token token_;
    // The parser's state between strings and numbers.
    std::vector<bool> in_array_;  // per open container: an array, else an object
    bool after_value_ = false;
    std::string_view literal_rest_;  // of a literal being handed out
    bool tracking_ = true;
    Token number_, previous_number_;
    size_t number_length_ = 0, previous_number_length_ = 0;
    std::string substitute_;  // the characters that stand for the current number
    std::vector<size_t> substitute_origin_;
    size_t pending_ = 0;

    size_t consumed_ = 0, handed_out_ = 0;
    size_t real_line_start_ = 0, library_line_start_ = 0;
    size_t unseen_lines_ = 0;
};

// SAX handler that accepts every value: only the parse's own errors matter.
struct AcceptAll {
    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(json::number_integer_t) { return true; }
    bool number_unsigned(json::number_unsigned_t) { return true; }
    bool number_float(json::number_float_t, const json::string_t&) { return true; }
    bool string(json::string_t&) { return true; }
    bool binary(json::binary_t&) { return true; }
    bool start_object(std::size_t) { return true; }
    bool key(json::string_t&) { return true; }
    bool end_object() { return true; }
    bool start_array(std::size_t) { return true; }
    bool end_array() { return true; }
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& error) {
        throw error;
    }
};

// `token_start` shown by its start, "..." and its length in the real text,
// in the form the library quotes tokens (control characters as <U+XXXX>),
// with the closing quote.
std::string quoted_token_start(std::string_view text, size_t start, size_t length) {
    std::string out;
    for (const char c : utf8_prefix(text.substr(start, length), max_quoted_token)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte > 0x1F) {
            out += c;
            continue;
        }
        static constexpr char hex[] = "0123456789ABCDEF";
        out += "<U+00";
        out += hex[byte >> 4];
        out += hex[byte & 15];
        out += '>';
    }
    return out + "...'" + length_note(length);
}

// Replaces `quoted` + "'" at `at` in `message` by the start of the token
// the library was given `quoted` for. False if it is not there.
bool replace_quoted(std::string& message, size_t at, size_t quoted_length, std::string_view text, size_t start,
                    size_t length) {
    if (at == std::string::npos || at + quoted_length >= message.size() || message[at + quoted_length] != '\'')
        return false;
    message.replace(at, quoted_length + 1, quoted_token_start(text, start, length));
    return true;
}

// The library's parse error on the shortened text, as it would read on the
// real one. Returns if nothing needs to change.
void restate(const json::parse_error& error, const ShortenedText& reader, std::string_view text) {
    // "[json.exception.parse_error.101] parse error at line L, column C: rest"
    const std::string what = error.what();
    const size_t line_at = what.find(" at line ");
    const size_t column_at = what.find(", column ", line_at);
    const size_t rest_at = what.find(": ", column_at);
    if (line_at == std::string::npos || column_at == std::string::npos || rest_at == std::string::npos) return;
    std::string rest = what.substr(rest_at + 2);
    bool changed = reader.unseen_on_line() != 0 || reader.unseen_lines() != 0;
    // A stretch may be long with nothing left out (a run of opening
    // brackets, up to the nesting limit): it is quoted by its start too.
    if (const ShortenedText::Token& token = reader.token();
        token.shortened || reader.consumed() - token.start > max_quoted_token) {
        const std::string_view marker = "; last read: '";
        const size_t marker_at = rest.find(marker);
        changed |= replace_quoted(rest, marker_at == std::string::npos ? marker_at : marker_at + marker.size(),
                                  token.quoted_length, text, token.start, reader.consumed() - token.start);
    }
    if (!changed) return;
    nlohmann::detail::position_t position;
    position.lines_read = std::stoull(what.substr(line_at + 9, column_at - line_at - 9)) - 1 + reader.unseen_lines();
    position.chars_read_current_line = static_cast<size_t>(
        static_cast<std::ptrdiff_t>(std::stoull(what.substr(column_at + 9, rest_at - column_at - 9))) +
        reader.unseen_on_line());
    position.chars_read_total = error.byte + reader.unseen();
    throw json::parse_error::create(error.id, position, rest, nullptr);
}

// The same for the number overflow error, which quotes the whole number.
void restate(const json::out_of_range& error, const ShortenedText& reader, std::string_view text) {
    const ShortenedText::Token& number = reader.last_number();
    if (error.id != 406 || !number.shortened) return;
    // "[json.exception.out_of_range.406] number overflow parsing '1e999'"
    const std::string what = error.what();
    const size_t rest_at = what.find("] ");
    if (rest_at == std::string::npos) return;
    std::string rest = what.substr(rest_at + 2);
    const size_t quoted_at = rest.size() - std::min(rest.size(), number.quoted_length + 1);
    if (replace_quoted(rest, quoted_at, number.quoted_length, text, number.start, reader.last_number_length()))
        throw json::out_of_range::create(error.id, rest, nullptr);
}

}  // namespace

JsonShape measure_json(std::string_view text) {
    JsonShape shape;
    size_t depth = 0;
    // Characters since the last place the library may start quoting from
    // (a string's or number's first character, or the start), that one
    // included: a failure there quotes all of them and itself.
    size_t stretch = 0;
    bool in_string = false, escaped = false, in_number_run = false;
    for (const char c : text) {
        if (in_string) {
            ++stretch;
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        const bool starts_number = !in_number_run && (c == '-' || is_digit(c));
        in_number_run = is_number_char(c) && (in_number_run || starts_number);
        if (c == '"' || starts_number) {
            shape.longest_quote = std::max(shape.longest_quote, stretch + 1);
            stretch = 0;
            in_string = c == '"';
        }
        ++stretch;
        if (c == '[' || c == '{') {
            shape.depth = std::max(shape.depth, ++depth);
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    shape.longest_quote = std::max(shape.longest_quote, stretch);
    return shape;
}

void check_json_syntax(std::string_view text) {
    ShortenedText reader(text);
    AcceptAll accept;
    try {
        json::sax_parse(ShortenedText::Iterator(reader), ShortenedText::Iterator(), &accept);
    } catch (const json::parse_error& error) {
        restate(error, reader, text);
        throw;
    } catch (const json::out_of_range& error) {
        restate(error, reader, text);
        throw;
    }
}

}  // namespace vornak
