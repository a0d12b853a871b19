#pragma once
// The length a failure message may reach, for the fuzz targets.

#include <cstddef>
#include <string_view>

// A quoted stretch or name is at most 256 bytes, but the library writes a
// control character as <U+XXXX>, 8 characters: a few KiB at most.
inline bool message_within_bound(std::string_view message) { return message.size() <= 256 * 8 + 512; }
