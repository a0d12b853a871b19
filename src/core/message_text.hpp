#pragma once
// How names and paths are quoted in error messages.

#include <string>
#include <string_view>

namespace vornak {

// `bytes` unchanged, except that a zero byte, which would end the message
// wherever it is read as a C string (what()), is written as the four
// characters \x00, so nothing after it is lost.
inline std::string quoted_in_message(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        if (c == '\0') out += "\\x00";
        else out += c;
    }
    return out;
}

}  // namespace vornak
