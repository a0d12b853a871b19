#pragma once
// Several SHA-256 messages hashed side by side: the module's one "hash many"
// type. Each message in progress holds a lane; every step compresses the
// lanes that hold a whole block by the blocks they all hold, through the
// kernel the plan has for that many, and finishes the messages whose bytes
// are all in. Callers start messages and hand in their bytes; they never see
// a kernel's width. The bytes may come all at once (a range of a buffer held
// in memory) or a piece at a time (read from a file into a buffer of the
// caller's, refilled as the lane uses it up).

#include <array>
#include <cstdint>
#include <vector>

#include "sha256/sha256_kernels.hpp"

namespace vornak {

using Sha256Digest = std::array<uint8_t, 32>;

class Sha256Lanes {
public:
    // Up to `most` messages at once; 0, or more than the plan's widest kernel
    // holds, means as many as it holds. `plan` must outlive the lanes.
    explicit Sha256Lanes(const Sha256Plan& plan, unsigned int most = 0);

    unsigned int capacity() const { return static_cast<unsigned int>(lanes_.size()); }
    bool full() const { return busy_ == lanes_.size(); }
    bool empty() const { return busy_ == 0; }

    // Starts a message of `length` bytes in a free lane (there must be one)
    // and returns that lane; `tag` names the message to step()'s callback.
    unsigned int start(uint64_t length, uint64_t tag);
    // Starts a message whose bytes are all at `data`, which must stay there
    // until it is finished.
    unsigned int start(const uint8_t* data, uint64_t length, uint64_t tag) {
        const unsigned int lane = start(length, tag);
        supply(lane, data, length);
        return lane;
    }
    // The lane's next `count` bytes are at `data` and stay there until step()
    // has used them; the lane forgets any it had not used (see unused()).
    void supply(unsigned int lane, const uint8_t* data, uint64_t count);
    // Bytes supplied to the lane that no step has used yet: always fewer
    // than a block after a step, unless its bytes are all in.
    uint64_t unused(unsigned int lane) const { return lanes_[lane].available; }
    const uint8_t* unused_data(unsigned int lane) const { return lanes_[lane].data; }
    // The message's bytes not yet supplied.
    uint64_t unsupplied(unsigned int lane) const { return lanes_[lane].left - lanes_[lane].available; }
    bool is_busy(unsigned int lane) const { return lanes_[lane].busy; }
    uint64_t tag(unsigned int lane) const { return lanes_[lane].tag; }
    // Gives up the lane's message: it is never finished.
    void drop(unsigned int lane);

    // Compresses every lane that holds a whole block by the blocks all of
    // them hold, then finishes each message whose bytes are all in and used
    // up but for a partial block: its lane is freed and finished(tag, digest)
    // called with the 32 digest bytes. A lane with less than a block and
    // more bytes to come waits.
    template <class Finished>
    void step(Finished finished) {
        compress_whole_blocks();
        for (unsigned int i = 0; i < lanes_.size(); ++i) {
            Lane& lane = lanes_[i];
            if (!lane.busy || lane.left != lane.available || lane.left >= sha256_block_bytes) continue;
            uint8_t digest[32];
            finish(lane, digest);
            finished(lane.tag, static_cast<const uint8_t*>(digest));
        }
    }

private:
    struct Lane {
        const uint8_t* data = nullptr;
        uint64_t available = 0;  // bytes at `data` not yet compressed
        uint64_t left = 0;       // bytes of the message not yet compressed
        uint64_t compressed = 0;
        uint64_t tag = 0;
        uint32_t state[8];
        bool busy = false;
    };

    void compress_whole_blocks();
    // Hashes the lane's last partial block into `digest` and frees it.
    void finish(Lane& lane, uint8_t digest[32]);

    const Sha256Plan& plan_;
    std::vector<Lane> lanes_;
    unsigned int busy_ = 0;
    // A step's lanes with blocks to compress, and what one kernel call takes;
    // idle lanes of the last call compress a busy one's data into scratch.
    std::vector<Lane*> members_;
    std::vector<uint32_t*> states_;
    std::vector<const uint8_t*> data_;
    std::vector<uint32_t> scratch_states_;
};

}  // namespace vornak
