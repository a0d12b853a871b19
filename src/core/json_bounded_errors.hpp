#pragma once
// Syntax errors of untrusted JSON text with bounded messages and bounded memory.
//
// The JSON library's parse error quotes all it read since the last string or
// number began ("last read: '...'"): the token it stopped in, and any
// whitespace, brackets and literals before it. Its number overflow error
// quotes the whole number. A header that is `{"` followed by 99 MB of `x`,
// 99 MB of digits, or `[` and 99 MB of spaces would make it build a message of
// 99 MB, and copies of it on the way (about seven times the text at the peak).
// Here the text is parsed once more with every such stretch longer than
// max_quoted_token shortened before the library sees it, in a way that keeps
// its validity; its error is then reported as the library reports it on the
// real text, line and column included, but with the long stretch quoted by
// its start and its length.

#include <cstddef>
#include <string_view>

namespace vornak {

// Tokens up to this many bytes are quoted whole, as the library quotes them;
// a longer one by its first max_quoted_token bytes.
inline constexpr size_t max_quoted_token = 256;

// What one lexical pass over JSON text finds, strings skipped as they should
// be. Malformed text gets some answer; the parser reports what is wrong.
struct JsonShape {
    size_t depth = 0;          // deepest nesting of arrays and objects
    // The longest stretch the library could quote in an error: all it reads
    // from a string's or number's first character (or the start) on, up to
    // and including the next such character.
    size_t longest_quote = 0;
};

JsonShape measure_json(std::string_view text);

// Returns when `text` is valid JSON for the library's parser (default
// settings: strict, no comments). Otherwise throws the library's exception
// that parsing `text` throws, with the same id, position and text, except that
// a token longer than max_quoted_token is quoted as its first bytes, "...",
// and its length in bytes. The memory used does not grow with the length of
// any token.
void check_json_syntax(std::string_view text);

}  // namespace vornak
