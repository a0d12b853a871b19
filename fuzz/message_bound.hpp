#pragma once
// The length a failure message may reach, for the fuzz targets.

#include <cstddef>
#include <string_view>

// Whether `text` holds more than 256 whitespace bytes in a row.
inline bool long_whitespace_run(std::string_view text) {
    size_t run = 0;
    for (const char c : text) {
        run = (c == ' ' || c == '\t' || c == '\n' || c == '\r') ? run + 1 : 0;
        if (run > 256) return true;
    }
    return false;
}

// A quoted token or name is at most 256 bytes, but the library writes a
// control character as <U+XXXX>, 8 characters: a few KiB at most. Not yet
// bounded: whitespace that the library reads into an invalid literal's token
// is quoted whole, so input with a long whitespace run is left out.
inline bool message_within_bound(std::string_view message, std::string_view input) {
    return message.size() <= 256 * 8 + 512 || long_whitespace_run(input);
}
