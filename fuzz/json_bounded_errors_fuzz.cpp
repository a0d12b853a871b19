// The syntax check with bounded messages on arbitrary text agrees with the
// JSON library's own parse: both accept the text, or both throw the same
// error at the same place with the same message up to the quoted token, and
// the check's message stays short whatever the length of the token.
//
// Input: the JSON text.

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "json_bounded_errors.hpp"
#include "message_bound.hpp"

namespace {

template <class Parse>
std::string error_of(Parse parse) {
    try {
        parse();
        return "";
    } catch (const nlohmann::json::exception& e) {
        return e.what();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string library = error_of([&] { [[maybe_unused]] const auto value = nlohmann::json::parse(text); });
    const std::string checked = error_of([&] { vornak::check_json_syntax(text); });
    if (library.empty() != checked.empty()) __builtin_trap();
    // A quoted token is at most 256 bytes, but the library writes a control
    // character as <U+XXXX>, 8 characters: a few KiB at most.
    if (!message_within_bound(checked)) __builtin_trap();
    const size_t quoted = std::min(library.find("last read: '"), library.find("overflow parsing '"));
    if (library.compare(0, quoted, checked, 0, quoted) != 0) __builtin_trap();
    return 0;
}
