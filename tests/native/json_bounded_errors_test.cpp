#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "safetensors/json_bounded_errors.hpp"

namespace {

using nlohmann::json;

// The library's own verdict on the whole text: "" if it parses, else its
// exception's what().
std::string library_error(const std::string& text) {
    try {
        [[maybe_unused]] const json value = json::parse(text);
        return "";
    } catch (const json::exception& e) {
        return e.what();
    }
}

// The check's verdict and its message: "" if the text passes.
std::string checked_error(const std::string& text) {
    const vornak::JsonCheck check = vornak::check_json(text, SIZE_MAX);
    return check.failure ? vornak::json_error_message(text, *check.failure) : "";
}

// `bytes` as the library quotes them.
std::string as_quoted(const std::string& bytes) {
    std::string out;
    for (const char c : bytes) {
        if (static_cast<unsigned char>(c) <= 0x1F) {
            char code[9];
            std::snprintf(code, sizeof code, "<U+%.4X>", static_cast<unsigned char>(c));
            out += code;
        } else {
            out += c;
        }
    }
    return out;
}

struct LongTokenCase {
    const char* name;
    std::string text;
    size_t token_start;   // of the token the library quotes
    size_t token_length;  // as far as the library read it
};

std::string x(size_t n) { return std::string(n, 'x'); }
std::string repeat(const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

// The library's message for each case, with its quote of the long token
// replaced by the token's first 256 bytes and its length, is the message.
TEST(JsonBoundedErrors, LongTokenQuotedByItsStartAndLength) {
    const std::string digits(400, '7');
    const std::vector<LongTokenCase> cases = {
        {"unclosed string (key)", "{\"" + x(1000), 1, 1001},
        {"control character", "{\"a\": \"" + x(300) + "\x01\"}", 6, 302},
        {"ill-formed UTF-8", "{\"a\": \"" + repeat("\xc3\xa9", 300) + "\xff\"}", 6, 602},
        {"forbidden escape", "[\"" + x(300) + "\\q\"]", 1, 303},
        {"lone low surrogate", "[\"" + repeat("\\ud83d\\ude00", 30) + "\\udc00\"]", 1, 367},
        {"high surrogate alone", "[\"" + x(300) + "\\ud800x\"]", 1, 308},
        {"short hex escape", "[\"" + x(300) + "\\u12g4\"]", 1, 306},
        {"unclosed after escapes", "[\"" + repeat("\\n\\u00e9\xe2\x82\xac\xf0\x9f\x98\x80", 40), 1, 601},
        {"no digit after point", "[-" + digits + ".]", 1, 403},
        {"no digit after exponent", "[1." + digits + "ex]", 1, 404},
        {"no digit after exponent sign", "[1" + digits + "e-]", 1, 404},
        {"number cut by the end", "[" + digits + "e+", 1, 402},
        {"on a later line", "{\n \"a\": 1,\n  \"b\": \"" + x(500) + "\x02", 18, 502},
        {"after a long token on the line", "[\"" + x(400) + "\", \"" + x(400) + "\\x\"]", 405, 403},
        // The library quotes all it read since the last string or number began.
        {"spaces before an invalid literal", "[" + std::string(1000, ' ') + "x", 0, 1002},
        {"line breaks before an invalid literal", "{\"a\": 12" + std::string(300, '\n') + "  tru ", 6, 308},
        {"carriage returns after a long string", "[\"" + x(300) + "\"" + std::string(500, '\r') + "nul]", 1, 806},
        {"opening brackets", std::string(300, '[') + "x", 0, 301},
        {"literals and empty containers", "[" + repeat("null, [], {}, [[true], false], ", 30) + "x", 0, 932},
        {"on a later line, after elements", "{\"k\":\n[0" + repeat(",\n[null]", 60) + ",\n[nul]]", 7, 488},
    };
    for (const LongTokenCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string library = library_error(c.text);
        const std::string quoted = std::string(1, '\'') + as_quoted(c.text.substr(c.token_start, c.token_length)) + '\'';
        const size_t at = library.find(quoted);
        ASSERT_NE(at, std::string::npos) << library.substr(0, 300);
        std::string expected = library.substr(0, at);
        size_t shown = 256;  // not ending inside a UTF-8 sequence
        while ((static_cast<unsigned char>(c.text[c.token_start + shown]) & 0xC0) == 0x80) --shown;
        expected += '\'';
        expected += as_quoted(c.text.substr(c.token_start, shown));
        expected += "...'";
        expected += " (" + std::to_string(c.token_length) + " bytes)";
        expected += library.substr(at + quoted.size());
        EXPECT_EQ(checked_error(c.text), expected);
    }
}

TEST(JsonBoundedErrors, NumberOverflowQuotesTheStartOfTheNumber) {
    // Around the boundary between the largest double and infinity: half an
    // ulp above it, 2^1024 - 2^970, starts 17976931348623158079372897...
    const std::string zeros(300, '0');
    const std::string cases[] = {
        std::string(400, '9'),
        "-" + std::string(320, '1'),
        "1" + zeros + "e-200",                      // finite
        "0." + zeros + "1e300",                     // finite
        "1e" + zeros + "309",                       // exponent 309: overflow
        "1e-" + zeros + "99999999999999999999",     // underflow is finite
        "1.7976931348623158079" + zeros + "e308",   // just below half an ulp: finite
        "1.7976931348623158080" + zeros + "e308",   // just above: overflow
        "17976931348623158079372897140530341507993413271003782693617377898044496829276475094664736" + zeros +
            "e-82",  // a long mantissa far past the cut-off
    };
    for (const std::string& number : cases) {
        const std::string text = "{\"a\": [" + number + "]}";
        SCOPED_TRACE(text.substr(0, 80));
        const std::string library = library_error(text);
        if (library.empty()) {
            EXPECT_EQ(checked_error(text), "");
            continue;
        }
        EXPECT_EQ(library, "[json.exception.out_of_range.406] number overflow parsing '" + number + "'");
        EXPECT_EQ(checked_error(text), "[json.exception.out_of_range.406] number overflow parsing '" +
                                           number.substr(0, 256) + "...' (" + std::to_string(number.size()) +
                                           " bytes)");
    }
}

// Random texts with long tokens of every kind of piece, valid or not, in
// random places: the check fails exactly when the library fails, with the
// same exception and the same message up to the quoted token (position and
// kind of error included), and the message stays short.
TEST(JsonBoundedErrors, SameVerdictAsTheLibraryOnRandomLongTokens) {
    std::mt19937 rng(20261215);
    const auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    const std::vector<std::string> good_pieces = {"a", " ", "'", "\\\"", "\\n", "\\u00e9", "\\ud83d\\ude00",
                                                  "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\x7f"};
    const std::vector<std::string> bad_pieces = {"\x01", "\n", "\\x", "\\u12", "\\udc00", "\\ud800",
                                                 "\\ud800\\u0041", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                                                 "\xe2\x82", "\xff"};
    bool well_formed = false;  // no bad pieces, closed strings, whole numbers
    const auto long_string = [&] {
        std::string s = "\"";
        const size_t pieces = 100 + pick(400);
        for (size_t i = 0; i < pieces; ++i) s += good_pieces[pick(good_pieces.size())];
        if (!well_formed && pick(3) == 0) s += bad_pieces[pick(bad_pieces.size())];
        if (well_formed || pick(6) != 0) s += "\"";
        return s;
    };
    const auto long_number = [&] {
        std::string s = pick(2) ? "-" : "";
        const auto digits = [&](size_t n) { return std::string(n, static_cast<char>('0' + pick(10))); };
        s += std::to_string(1 + pick(9)) + digits(pick(2) ? 300 + pick(20) : pick(5));
        if (pick(2)) s += "." + digits(pick(2) ? pick(300) : 1);
        if (pick(2)) s += std::string(1, "eE"[pick(2)]) + std::string(pick(3), "+-"[pick(2)]) +
                          digits(pick(2) ? pick(300) : 1 + pick(3));
        if (!well_formed && pick(8) == 0) s += ".eE+-x"[pick(6)];
        return s;
    };
    // Long stretches with no string or number: whitespace, or array elements.
    const auto long_between = [&] {
        std::string s;
        if (pick(2)) {
            const size_t n = 200 + pick(400);
            for (size_t i = 0; i < n; ++i) s += " \n\r\t"[pick(2) ? 0 : pick(4)];
            return s;
        }
        const std::vector<std::string> elements = {"null", "[]", "{ }", "[true, [false]]", "[[],\n{}]"};
        const size_t n = 20 + pick(200);
        for (size_t i = 0; i < n; ++i) s += ", " + elements[pick(elements.size())];
        if (!well_formed && pick(4) == 0) s += ", [nul]";
        return s;
    };
    const std::vector<std::string> short_tokens = {"1", "\"k\"", "true", "nul", "[", "]", "{", "}", ",", ":", " ",
                                                   "\n", "x"};
    int failures = 0;
    for (int round = 0; round < 3000; ++round) {
        well_formed = pick(4) == 0;
        if (well_formed) {
            // An array of long tokens: valid unless a number overflows.
            std::string text = "[";
            for (size_t i = 0; i < 1 + pick(4); ++i) {
                text += (i ? ", " : "") + (pick(2) ? long_string() : long_number());
                if (pick(3) == 0) text += long_between();
            }
            text += "]";
            SCOPED_TRACE(text);
            const std::string library = library_error(text);
            failures += !library.empty();
            EXPECT_EQ(checked_error(text).empty(), library.empty());
            continue;
        }
        std::string text = pick(2) ? "{" : "[";
        const size_t tokens = 1 + pick(8);
        for (size_t i = 0; i < tokens; ++i) {
            const size_t kind = pick(8);
            text += kind == 0   ? long_string()
                    : kind == 1 ? long_number()
                    : kind == 2 ? long_between()
                                : short_tokens[pick(short_tokens.size())];
            if (pick(2)) text += pick(2) ? ", " : ": ";
        }
        if (pick(2)) text += text[0] == '{' ? "}" : "]";
        SCOPED_TRACE(text);
        const std::string library = library_error(text);
        const std::string checked = checked_error(text);
        ASSERT_EQ(checked.empty(), library.empty());
        if (const auto failure = vornak::check_json(text, SIZE_MAX).failure) {
            EXPECT_EQ(vornak::json_error_message(text, *failure, SIZE_MAX), library);
        }
        failures += !library.empty();
        // A quote of 256 bytes, control characters written as <U+XXXX>.
        EXPECT_LT(checked.size(), 256u * 8 + 512);
        const size_t quote = library.find("last read: '");
        const size_t overflow = library.find("overflow parsing '");
        const size_t compared = std::min(quote, overflow);
        if (compared == std::string::npos) {
            EXPECT_EQ(checked, library);
            continue;
        }
        // The quoted token runs to the last quote, or to the one before "; expected".
        const size_t quoted_from = library.find('\'', compared) + 1;
        size_t quoted_to = library.rfind("'; expected ");
        if (quoted_to == std::string::npos || quoted_to < quoted_from) quoted_to = library.size() - 1;
        if (quoted_to - quoted_from <= 256) EXPECT_EQ(checked, library);
        else EXPECT_EQ(checked.substr(0, compared), library.substr(0, compared));
    }
    EXPECT_GT(failures, 500);
    EXPECT_LT(failures, 2900);
}

// Nesting counts brackets outside strings. A failing text, and one whose
// value the library ends at a zero byte, count all of the text, so that
// nesting can be refused before anything else; a check that passes its limit
// stops there.
TEST(JsonBoundedErrors, DepthCountsBracketsOutsideStrings) {
    const struct {
        std::string text;
        size_t max_depth;
        size_t depth;
    } cases[] = {
        {"{\"a\": [[1, 2], {\"[\": \"]]]\\\"[\"}]}", SIZE_MAX, 3},
        {"[]", SIZE_MAX, 1},
        {"5", SIZE_MAX, 0},
        {"[x" + std::string(200, '['), SIZE_MAX, 201},
        {"{\"a\": \"[[[\", \"b\": [1, \"]]\", [[x]]]}", SIZE_MAX, 4},
        {std::string("{}\0[[[[", 7), SIZE_MAX, 4},
        {std::string(200, '[') + std::string(200, ']'), 128, 129},
        {std::string(128, '[') + std::string(128, ']'), 128, 128},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(vornak::check_json(c.text, c.max_depth).depth, c.depth);
    }
}

// The message the check words itself, with nothing left out of the quote, is
// the library's message: on every kind of lexer error, in every place the
// parser can fail, on lines of their own, and after a long stretch that the
// library does not quote. Texts the library accepts pass.
TEST(JsonBoundedErrors, OwnMessageIsTheLibrarysForEveryKindOfFailure) {
    const std::string spaces(300, ' ');
    std::vector<std::string> texts = {
        "", " ", "{}", "[1, -0, 0.5e-3, 1E+2, \"\\u00e9\\ud83d\\ude00\\/\\b\"]", "\xef\xbb\xbf[true]",
        "\xef\xbb\xbf", "\xef\xbb", "\xefx", "\xef\xbbx", std::string("{}\0garbage", 10),
        std::string("[\0", 3), std::string("[\"a\0\"]", 6), "[tru]", "[nul", "fals", "[x]", "/* */ 1",
        "[-]", "[-x]", "[1.]", "[1.x]", "[1e]", "[1e+]", "[1E-x]", "[01]", "[1 2]", "{\"a\" 1\n}", "{\"a\" 1}",
        "[\"\\u12g4\"]", "[\"\\u12", "[\"\\ud800\"]", "[\"\\ud800\\x\"]", "[\"\\ud800\\u0041\"]",
        "[\"\\ud800\\u00", "[\"\\udc00\"]", "[\"\\q\"]", "[\"\\", "[\"a\tb\"]", "[\"\x1f\"]", "[\"\n\"]",
        "[\"\x80\"]", "[\"\xc1\xbf\"]", "[\"\xe0\x9f\x80\"]", "[\"\xed\xa0\x80\"]", "[\"\xf0\x8f\"]",
        "[\"\xf4\x90\x80\x80\"]", "[\"\xf5\"]", "[\"\xe2\x82", "{1: 2}", "{\"a\": 1,}", "{\"a\": 1 \"b\"}",
        "{\"a\"}", "{\"a\": }", "[1,]", "[1 }", "[] []", "{} x", "1e400", "[-1e400]", "1e308", "{\"a\": 1e999}",
        "[1.7976931348623157e308, 1.7976931348623158e308]", "1.7976931348623159e308", "[0e999999999999, 1e-999]",
        "\n\n  [1,\n  2\n  x", "[1\r\n,\n nul", "[" + spaces + "}", "[" + spaces + "\n\n]", "{\"a\"" + spaces + "1}",
        "[\"a\"" + spaces + std::string("\0", 1), "{\"" + std::string(300, 'k') + "\" 1}",
        "[" + std::string(300, '7') + "\n 1]", "{\"a\":" + std::string(300, '9') + "\n\"b\"}",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        const std::string library = library_error(text);
        const vornak::JsonCheck check = vornak::check_json(text, SIZE_MAX);
        ASSERT_EQ(check.failure.has_value(), !library.empty());
        if (check.failure) {
            EXPECT_EQ(vornak::json_error_message(text, *check.failure, SIZE_MAX), library);
        }
    }
}

}  // namespace
