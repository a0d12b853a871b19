#pragma once
// The SHA-256 of byte ranges of a buffer already in memory: the ranges share
// the lanes of the plan's multi-message kernels, longest first, read straight
// from the buffer, on the calling thread and any helpers it is given.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "byte_range.hpp"
#include "call_poll.hpp"
#include "sha256_kernels.hpp"

namespace vornak {

using Sha256Digest = std::array<uint8_t, 32>;

// Messages held in memory, advanced together through the lanes of the
// plan's kernels on one thread: each step compresses every busy lane by the
// whole blocks they all have left, and finishes the messages that run out.
// A caller feeds new messages in as lanes free up, from wherever they lie.
class MemoryLanes {
public:
    // `plan` must outlive the lanes.
    explicit MemoryLanes(const Sha256Plan& plan);
    ~MemoryLanes();
    MemoryLanes(const MemoryLanes&) = delete;
    MemoryLanes& operator=(const MemoryLanes&) = delete;

    bool full() const;
    bool empty() const;
    // Starts the message of `length` bytes at `data` (which must stay
    // there until it is finished), its SHA-256 to go to `digest`. A message
    // shorter than a block is hashed at once: then false, and `tag` is not
    // reported by step().
    bool start(const uint8_t* data, uint64_t length, Sha256Digest& digest, uint64_t tag);
    // One compression of the busy lanes (there must be some); calls
    // finished(tag) for each message that has been hashed.
    template <class Finished>
    void step(Finished finished) {
        compress();
        while (const std::optional<uint64_t> tag = next_finished()) finished(*tag);
    }

private:
    struct State;
    void compress();
    std::optional<uint64_t> next_finished();
    std::unique_ptr<State> state_;
};

// digests[i] becomes the SHA-256 of ranges[i] of `data` (which holds them
// all); `digests` is as long as `ranges`. Up to `workers` threads share the
// ranges, the calling thread one of them; threads the system refuses are
// done without. `poll` runs on the calling thread between its kernel calls;
// when it throws, the other threads stop after the ranges in hand.
void hash_ranges_in_memory(const uint8_t* data, std::span<const ByteRange> ranges, std::span<Sha256Digest> digests,
                           const PollHook& poll = {}, const Sha256Plan& plan = sha256_plan(),
                           unsigned int workers = 1);

}  // namespace vornak
