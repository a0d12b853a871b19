#pragma once
// The SHA-256 of byte ranges of a buffer already in memory: the ranges share
// the lanes of the plan's multi-message kernels, longest first, read straight
// from the buffer, on the calling thread and any helpers it is given.

#include <array>
#include <cstdint>
#include <span>

#include "byte_range.hpp"
#include "call_poll.hpp"
#include "sha256_kernels.hpp"

namespace vornak {

using Sha256Digest = std::array<uint8_t, 32>;

// digests[i] becomes the SHA-256 of ranges[i] of `data` (which holds them
// all); `digests` is as long as `ranges`. Up to `workers` threads share the
// ranges, the calling thread one of them; threads the system refuses are
// done without. `poll` runs on the calling thread between its kernel calls;
// when it throws, the other threads stop after the ranges in hand.
void hash_ranges_in_memory(const uint8_t* data, std::span<const ByteRange> ranges, std::span<Sha256Digest> digests,
                           const PollHook& poll = {}, const Sha256Plan& plan = sha256_plan(),
                           unsigned int workers = 1);

}  // namespace vornak
