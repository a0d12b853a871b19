#pragma once
// The SHA-256 of byte ranges of a buffer already in memory: the ranges share
// the lanes of the plan's multi-message kernels, longest first, read straight
// from the buffer, on the calling thread and any helpers it is given.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "byte_range.hpp"
#include "call_poll.hpp"
#include "lane_compressor.hpp"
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

    bool full() const { return busy_.size() == plan_.widest.lanes; }
    bool empty() const { return busy_.empty(); }
    // Starts the message of `length` bytes at `data` (which must stay
    // there until it is finished), its SHA-256 to go to `digest`. A message
    // shorter than a block is hashed at once: then false, and `tag` is not
    // reported by step().
    bool start(const uint8_t* data, uint64_t length, Sha256Digest& digest, uint64_t tag);
    // One compression of the busy lanes (there must be some); calls
    // finished(tag) for each message that has been hashed.
    template <class Finished>
    void step(Finished finished) {
        const uint64_t blocks = compress();
        // Lanes left with less than a block finish; the rest go on together.
        for (size_t i = busy_.size(); i-- > 0;) {
            Lane& lane = busy_[i];
            lane.done += blocks * block_bytes;
            if (lane.length - lane.done >= block_bytes) continue;
            const uint64_t tag = lane.tag;
            finish(lane);
            lane = busy_.back();
            busy_.pop_back();
            finished(tag);
        }
    }

private:
    static constexpr uint64_t block_bytes = 64;
    struct Lane {
        const uint8_t* data;
        uint64_t length;
        uint64_t done;  // bytes compressed
        Sha256Digest* digest;
        uint64_t tag;
        uint32_t state[8];
    };
    // Compresses every busy lane by the whole blocks they all have left: that count.
    uint64_t compress();
    // Hashes the lane's last partial block into its digest.
    static void finish(const Lane& lane);

    const Sha256Plan& plan_;
    LaneCompressor compressor_;
    std::vector<Lane> busy_;
    std::vector<uint32_t*> states_;
    std::vector<const uint8_t*> pointers_;
};

// One message for hash_in_lanes: its bytes and where its digest goes.
struct LaneMessage {
    const uint8_t* data;
    uint64_t length;
    Sha256Digest* digest;
};

// Hashes `count` messages through `lanes` (empty when called, and again on
// return), starting them in the order message_at(0), message_at(1), ...;
// `poll` runs between kernel calls.
template <class MessageAt>
void hash_in_lanes(MemoryLanes& lanes, size_t count, MessageAt message_at, const PollHook& poll_hook) {
    for (size_t next = 0;;) {
        while (!lanes.full() && next < count) {
            const LaneMessage message = message_at(next);
            lanes.start(message.data, message.length, *message.digest, next++);
        }
        if (lanes.empty()) return;
        lanes.step([](uint64_t) {});
        poll(poll_hook);
    }
}

// digests[i] becomes the SHA-256 of ranges[i] of `data` (which holds them
// all); `digests` is as long as `ranges`. Up to `workers` threads share the
// ranges, the calling thread one of them; threads the system refuses are
// done without. `poll` runs on the calling thread between its kernel calls;
// when it throws, the other threads stop after the ranges in hand.
void hash_ranges_in_memory(const uint8_t* data, std::span<const ByteRange> ranges, std::span<Sha256Digest> digests,
                           const PollHook& poll, const Sha256Plan& plan, unsigned int workers = 1);

}  // namespace vornak
