#pragma once
// How names, paths and pieces of input are written into error messages.

#include <cstddef>
#include <string>
#include <string_view>

namespace vornak {

// Longer names are shown by their start and length: a message quoting a name
// or token of hostile input must not flood a log.
inline constexpr size_t max_name_in_message = 256;

// The first `limit` bytes of `bytes` or fewer, so as not to end inside a UTF-8
// sequence.
inline std::string_view utf8_prefix(std::string_view bytes, size_t limit) {
    if (bytes.size() <= limit) return bytes;
    size_t cut = limit;
    // Back off over at most three continuation bytes (10xxxxxx).
    for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(bytes[cut]) & 0xC0) == 0x80; ++i) --cut;
    return bytes.substr(0, cut);
}

// " (N bytes)": how long a piece of input shown by its start was.
inline std::string length_note(size_t bytes) { return " (" + std::to_string(bytes) + " bytes)"; }

// `bytes` unchanged, except that a zero byte, which would end the message
// wherever it is read as a C string (what()), is written as the four
// characters \x00, so nothing after it is lost; and that a name longer than
// max_name_in_message bytes is shown by its start, "..." and its length.
inline std::string escaped_for_message(std::string_view bytes) {
    const std::string_view shown = utf8_prefix(bytes, max_name_in_message);
    std::string out;
    out.reserve(shown.size());
    for (const char c : shown) {
        if (c == '\0') out += "\\x00";
        else out += c;
    }
    if (shown.size() < bytes.size()) out += "..." + length_note(bytes.size());
    return out;
}

}  // namespace vornak
