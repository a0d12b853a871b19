#pragma once
// The JSON library's verdict on untrusted text, found in one pass that holds
// nothing of the text, and its errors with bounded messages.
//
// The library's parse error quotes all it read since the last string or
// number began ("last read: '...'"), and its number overflow error the whole
// number. On a header that is `{"` and 99 MB of `x`, 99 MB of digits, or `[`
// and 99 MB of spaces it would build a message of 99 MB, and copies of it on
// the way, several times the text at the peak. So the text is checked here
// first, with the library's grammar, and a failure knows the library's
// position, context and error kind: its message can be worded here, with a
// long stretch quoted by its start and its length.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vornak {

// Stretches up to this many bytes are quoted whole, as the library quotes
// them; a longer one by its first max_quoted_token bytes.
inline constexpr size_t max_quoted_token = 256;

// Where and why the library's parser (default settings: strict, no comments)
// fails on a text, as its message says it.
struct JsonFailure {
    int id = 101;                 // parse_error.101, or out_of_range.406 (number overflow)
    size_t line = 0, column = 0;  // counted as the library counts them
    std::string_view context;     // "value", "object key", "object separator", "array", "object"
    std::string problem;          // the lexer's error, or "unexpected " and the token's name
    std::string_view expected;    // the token expected instead, or empty
    bool quotes = false;          // the problem is the lexer's, and the message quotes the stretch
    // What the message quotes, text[stretch_begin, stretch_end): all the
    // library read since the last string or number began, up to and including
    // the failing byte; for a number overflow, the number.
    size_t stretch_begin = 0, stretch_end = 0;
    size_t stretch_length() const { return stretch_end - stretch_begin; }
};

struct JsonCheck {
    // The deepest nesting of arrays and objects. For a text that fails, or
    // whose value ends at a zero byte, it is taken over the whole text with
    // strings skipped, so that nesting can be refused before any other error.
    // A check that passes max_depth stops there and reports max_depth + 1.
    size_t depth = 0;
    std::optional<JsonFailure> failure;  // none: the library parses the text
};

// Walks `text` once, as the library's parser would, allocating nothing that
// grows with it (only a flag per open container, up to max_depth).
JsonCheck check_json(std::string_view text, size_t max_depth);

// The library's message for `failure`, except that a stretch longer than
// `quote_limit` bytes is quoted by its first bytes, "..." and its length.
std::string json_error_message(std::string_view text, const JsonFailure& failure,
                               size_t quote_limit = max_quoted_token);

}  // namespace vornak
