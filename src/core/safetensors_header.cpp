#include "safetensors_header.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace vornak {

namespace {

using nlohmann::json;

constexpr uint64_t length_prefix_size = 8;

uint64_t decode_le64(const uint8_t* bytes) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
    return value;
}

// Integers convert as the library converts them: negative ones become their
// two's-complement pattern, so they fail the range checks as huge values.
// Floating-point values are handled here because the library's plain cast is
// undefined behaviour outside the target range. In range, they truncate toward
// zero. Outside it the result is defined and always fails a later check:
//   >= 2^64, +inf and NaN          -> UINT64_MAX
//   (-2^63 - 1, -1]                -> pattern of the truncated int64, as for integers
//   below -2^63, -inf              -> pattern of INT64_MIN (0x8000000000000000)
uint64_t offset_value(const json& number) {
    if (!number.is_number_float()) return number.get<uint64_t>();
    const double x = number.get<double>();
    if (std::isnan(x) || x >= 0x1p64) return std::numeric_limits<uint64_t>::max();
    if (x > -1.0) return static_cast<uint64_t>(x);
    if (x >= -0x1p63) return static_cast<uint64_t>(static_cast<int64_t>(x));
    return uint64_t{1} << 63;
}

// The deepest nesting of arrays and objects in a JSON text, strings skipped.
// Malformed text gets some answer; the parser reports what is wrong with it.
size_t nesting_depth(std::string_view text) {
    size_t depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

}  // namespace

std::vector<LayerSpec> build_layer_table(std::string_view header_json, uint64_t file_size,
                                         const std::string& path) {
    const uint64_t header_len = header_json.size();
    if (file_size < length_prefix_size || header_len > file_size - length_prefix_size)
        throw std::invalid_argument("build_layer_table: header does not fit in the file");
    const uint64_t data_start = length_prefix_size + header_len;
    // Only the end of the file bounds a range; nothing checks coverage or overlap.
    const uint64_t data_size = file_size - data_start;

    if (nesting_depth(header_json) > max_safetensors_header_depth)
        throw std::runtime_error("Safetensors header nested too deeply (over " +
                                 std::to_string(max_safetensors_header_depth) + " levels): " + path);
    const json header = json::parse(header_json);

    std::vector<LayerSpec> table;
    table.push_back({"__header__", 0, data_start});
    // items() also walks arrays (keys "0", "1", ...) and scalars (one empty
    // key); their values are not objects unless they are array elements.
    for (const auto& item : header.items()) {
        const std::string& name = item.key();
        if (name == "__metadata__") continue;
        const json& entry = item.value();
        if (!entry.is_object()) continue;
        const auto found = entry.find("data_offsets");
        if (found == entry.end()) continue;
        const json& offsets = *found;
        if (offsets.size() != 2) continue;
        // An object with two members passes the count and fails here (type_error 305).
        const uint64_t start = offset_value(offsets[0]);
        const uint64_t end = offset_value(offsets[1]);
        if (end < start)
            throw std::runtime_error("Invalid data_offsets (end < start) for layer '" + name + "' in " + path);
        if (end > data_size)
            throw std::runtime_error("Layer '" + name + "' data_offsets exceed file size in " + path);
        table.push_back({name, data_start + start, end - start});
    }

    std::sort(table.begin(), table.end(),
              [](const LayerSpec& a, const LayerSpec& b) { return a.offset < b.offset; });
    return table;
}

void require_length_prefix(uint64_t file_size, const std::string& path) {
    if (file_size < length_prefix_size)
        throw std::runtime_error("File too small to be a safetensors file: " + path);
}

std::vector<LayerSpec> read_layer_table(const InputFile& file, uint64_t file_size, const std::string& path) {
    require_length_prefix(file_size, path);
    uint8_t prefix[length_prefix_size];
    if (file.read_available(0, prefix, length_prefix_size) != length_prefix_size)
        throw std::runtime_error("Failed to read header size");
    const uint64_t header_len = decode_le64(prefix);
    if (header_len > file_size - length_prefix_size)
        throw std::runtime_error("Invalid safetensors header size (exceeds file): " + path);
    // After the exceeds-file check, so that a length larger than the file
    // still reports that.
    if (header_len > max_safetensors_header_size)
        throw std::runtime_error("Safetensors header too large (over " +
                                 std::to_string(max_safetensors_header_size) + " bytes): " + path);

    const size_t length = static_cast<size_t>(header_len);
    auto buffer = std::make_unique_for_overwrite<uint8_t[]>(length);
    if (file.read_available(length_prefix_size, buffer.get(), length) != length)
        throw std::runtime_error("Failed to read JSON header");
    return build_layer_table(std::string_view(reinterpret_cast<const char*>(buffer.get()), length),
                             file_size, path);
}

}  // namespace vornak
