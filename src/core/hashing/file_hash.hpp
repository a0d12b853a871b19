#pragma once
// The canonical content identifier: SHA-256 of a whole file, and of a byte
// string held in memory.

#include <string>
#include <string_view>

#include "platform/byte_range.hpp"
#include "platform/call_poll.hpp"
#include "platform/file_access.hpp"
#include "sha256/sha256.hpp"

namespace vornak {

// Hex SHA-256 of the file's whole content, read front to back. `poll` runs
// on the calling thread between pieces; what it throws ends the call.
std::string hash_file_sequential(const std::string& path, const FileAccess& files = os_file_access(),
                                 const PollHook& poll = {});

// The same for a file already open, which must be a regular file.
std::string hash_open_file(const InputFile& file, const PollHook& poll = {});

// Feeds bytes `range` of the file to `engine`, read in cache-sized pieces on
// the calling thread, with `poll` between pieces. Returns how many it fed:
// fewer than range.length only where the file ended first.
uint64_t hash_range_on_this_thread(const InputFile& file, ByteRange range, SHA256& engine,
                                   const PollHook& poll = {});

// Hex SHA-256 of exactly these bytes, hashed where they lie.
std::string hash_bytes(std::string_view data);

}  // namespace vornak
