#include "safetensors/safetensors_header.hpp"

#include <algorithm>
#include <deque>
#include <memory>
#include <stdexcept>
#include <utility>

#include "safetensors/json_bounded_errors.hpp"
#include "safetensors/message_text.hpp"
#include "safetensors/safetensors_entries.hpp"

namespace vornak {

namespace {

constexpr uint64_t length_prefix_size = 8;

uint64_t decode_le64(const uint8_t* bytes) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
    return value;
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

    // Nesting is refused before any syntax error. A valid text is then parsed
    // once, for its entries, and so is one whose error quotes little: that
    // parse fails with the library's own error.
    const JsonCheck check = check_json(header_json, max_safetensors_header_depth);
    if (check.depth > max_safetensors_header_depth)
        throw std::runtime_error("Safetensors header nested too deeply (over " +
                                 std::to_string(max_safetensors_header_depth) + " levels): " + path);
    if (check.failure && check.failure->stretch_length() > max_quoted_token)
        throw std::runtime_error(json_error_message(header_json, *check.failure));
    // Parse errors anywhere in the text come first; then the entries are
    // checked in key order, the first failure ending the call.
    std::deque<HeaderEntry> entries = read_header_entries(header_json);
    const size_t tensors = static_cast<size_t>(std::count_if(
        entries.begin(), entries.end(), [](const HeaderEntry& e) { return e.verdict == HeaderEntry::Verdict::tensor; }));
    std::vector<LayerSpec> table;
    table.reserve(tensors + 1);
    table.push_back({"__header__", 0, data_start});
    // Entries are released as they move into the table.
    for (; !entries.empty(); entries.pop_front()) {
        HeaderEntry& entry = entries.front();
        if (entry.verdict == HeaderEntry::Verdict::library_error) raise_library_error(entry);
        if (entry.end < entry.start)
            throw std::runtime_error("Invalid data_offsets (end < start) for layer '" + escaped_for_message(entry.name) +
                                     "' in " + path);
        if (entry.end > data_size)
            throw std::runtime_error("Layer '" + escaped_for_message(entry.name) + "' data_offsets exceed file size in " +
                                     path);
        table.push_back({std::move(entry.name), data_start + entry.start, entry.end - entry.start});
    }

    // Stable: ranges that share an offset (zero-length tensors, mostly) keep
    // the entries' own order, so every build writes one manifest for a file.
    // Names in order mostly have their offsets in order too.
    const auto by_offset = [](const LayerSpec& a, const LayerSpec& b) { return a.offset < b.offset; };
    if (!std::is_sorted(table.begin(), table.end(), by_offset)) std::stable_sort(table.begin(), table.end(), by_offset);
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
