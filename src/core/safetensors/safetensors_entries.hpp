#pragma once
// The tensor entries of a safetensors JSON header, read in one streaming pass:
// per top-level item only its name and what its "data_offsets" come to are
// kept, so memory follows the number of entries, never the shape of their
// values. Nothing is checked against the file here.

#include <cstdint>
#include <deque>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace vornak {

// What one top-level item contributes to the layer table.
struct HeaderEntry {
    enum class Verdict : uint8_t {
        tensor,         // "data_offsets" converted to [start, end)
        skipped,        // not an object, no "data_offsets", or not two of them
        library_error,  // converting "data_offsets" raised a JSON library error
    };
    std::string name;
    uint64_t start = 0;
    uint64_t end = 0;
    uint32_t ordinal = 0;  // position among the top-level items
    Verdict verdict = Verdict::skipped;
    // library_error: the type of "data_offsets" and of its offending element,
    // enough to raise the very same error again.
    nlohmann::json::value_t offsets_type = nlohmann::json::value_t::null;
    nlohmann::json::value_t element_type = nlohmann::json::value_t::null;
};

// Parses `header_json` with the JSON library's parser (default settings:
// strict, no comments) and returns the entries in the order the library's own
// document would iterate its top-level items: an object's keys ascending by
// byte value, each key once with its last occurrence winning, "__metadata__"
// left out; an array's elements in index order under the names "0", "1", ...;
// nothing for a scalar. A parse error anywhere in the text is thrown before
// any entry is looked at, exactly as the library's parse throws it.
std::deque<HeaderEntry> read_header_entries(std::string_view header_json);

// One element of "data_offsets" as an unsigned 64-bit offset. Integers convert
// as the library converts them: negative ones become their two's-complement
// pattern, so they fail the range checks as huge values. Floating-point values
// are handled here because the library's plain cast is undefined behaviour
// outside the target range. In range, they truncate toward zero. Outside it the
// result is defined and always fails a later check:
//   >= 2^64, +inf and NaN          -> UINT64_MAX
//   (-2^63 - 1, -1]                -> pattern of the truncated int64, as for integers
//   below -2^63, -inf              -> pattern of INT64_MIN (0x8000000000000000)
// Anything but a number raises the library's type_error 302.
uint64_t offset_value(const nlohmann::json& number);

// Throws the JSON library error that converting the entry's offsets raised.
[[noreturn]] void raise_library_error(const HeaderEntry& entry);

}  // namespace vornak
