// The one-pass check on arbitrary text agrees with the JSON library's own
// parse: both accept the text, or both fail, and the check words the
// library's very message (id, position, context, error and quote) when told
// to quote all; its bounded message stays short whatever the length of the
// stretch the library would quote.
//
// Input: the JSON text.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "message_bound.hpp"
#include "safetensors/json_bounded_errors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string library;
    try {
        [[maybe_unused]] const auto value = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        library = e.what();
    }
    const vornak::JsonCheck check = vornak::check_json(text, SIZE_MAX);
    if (library.empty() != !check.failure) __builtin_trap();
    if (!check.failure) return 0;
    if (vornak::json_error_message(text, *check.failure, SIZE_MAX) != library) __builtin_trap();
    if (!message_within_bound(vornak::json_error_message(text, *check.failure))) __builtin_trap();
    return 0;
}
