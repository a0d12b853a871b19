// The safetensors header table builder on arbitrary header bytes and declared
// file sizes: it returns a well-formed table or throws one of its documented
// errors (its own runtime errors, the JSON library's parse and type errors);
// it never crashes or throws anything else, and no message exceeds a few
// KiB (long tokens and names are quoted by their start).
//
// Input: 8 bytes little-endian, the size of the data area after the header;
// the rest is the header text.

#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>

#include "message_bound.hpp"
#include "safetensors/safetensors_header.hpp"


extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) return 0;
    uint64_t data_area = 0;
    for (int i = 7; i >= 0; --i) data_area = data_area << 8 | data[i];
    const std::string_view header(reinterpret_cast<const char*>(data + 8), size - 8);
    const uint64_t header_end = 8 + header.size();
    // The file size as the size query would report it; a sum past 2^64 is no file.
    const uint64_t file_size = data_area > UINT64_MAX - header_end ? UINT64_MAX : header_end + data_area;

    try {
        const auto table = vornak::build_layer_table(header, file_size, "fuzz.safetensors");
        if (table.empty() || table[0].name != "__header__" || table[0].offset != 0 || table[0].size != header_end)
            __builtin_trap();
        for (size_t i = 1; i < table.size(); ++i) {
            const vornak::LayerSpec& layer = table[i];
            if (layer.offset < table[i - 1].offset || layer.offset < header_end) __builtin_trap();
            if (layer.size > file_size - layer.offset) __builtin_trap();  // past the end of the file
        }
    } catch (const nlohmann::json::exception& e) {
        if (!message_within_bound(e.what())) __builtin_trap();
    } catch (const std::runtime_error& e) {
        if (!message_within_bound(e.what())) __builtin_trap();
    }
    return 0;
}
