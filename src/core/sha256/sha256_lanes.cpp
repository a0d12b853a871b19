/*
 * Advances busy lanes in lockstep, so one kernel call can serve several messages. Callers start a
 * lane and supply its bytes; each step then compresses the whole blocks the ready lanes share and
 * finishes any lane left with only a tail. busy_ must match the number of lanes marked busy, so
 * starting, dropping and finishing each adjust both.
 */
#include "sha256/sha256_lanes.hpp"

#include <algorithm>
#include <cstring>

#include "sha256/sha256.hpp"

namespace vornak {

Sha256Lanes::Sha256Lanes(const Sha256Plan& plan, unsigned int most)
    : plan_(plan),
      lanes_(most == 0 ? plan.widest.lanes : std::min(most, plan.widest.lanes)),
      scratch_states_(8 * size_t{plan.widest.lanes}) {
    members_.reserve(lanes_.size());
    states_.resize(plan.widest.lanes);
    data_.resize(plan.widest.lanes);
}

unsigned int Sha256Lanes::start(uint64_t length, uint64_t tag) {
    unsigned int i = 0;
    while (lanes_[i].busy) ++i;
    Lane& lane = lanes_[i];
    lane.data = nullptr;
    lane.available = 0;
    lane.left = length;
    lane.compressed = 0;
    lane.tag = tag;
    std::memcpy(lane.state, SHA256::initial_state, sizeof lane.state);
    lane.busy = true;
    ++busy_;
    return i;
}

// Leaves `left` alone because it falls only on compression, so unused bytes can be supplied again
// ahead of new ones without being counted twice.
void Sha256Lanes::supply(unsigned int lane, const uint8_t* data, uint64_t count) {
    lanes_[lane].data = data;
    lanes_[lane].available = count;
}

void Sha256Lanes::drop(unsigned int lane) {
    lanes_[lane].busy = false;
    --busy_;
}

void Sha256Lanes::compress_whole_blocks() {
    uint64_t blocks = UINT64_MAX;
    members_.clear();
    for (Lane& lane : lanes_)
        if (lane.busy && lane.available >= sha256_block_bytes) {
            members_.push_back(&lane);
            // Lanes holding 5, 3 and 9 blocks all advance by 3.
            blocks = std::min(blocks, lane.available / sha256_block_bytes);
        }
    if (members_.empty()) return;
    // A kernel narrower than the count runs once per group of its width.
    const size_t count = members_.size();
    const Sha256MultiKernel& kernel = plan_.by_width[count];
    for (size_t first = 0; first < count; first += kernel.lanes) {
        const size_t width = std::min<size_t>(count - first, kernel.lanes);
        for (unsigned int i = 0; i < kernel.lanes; ++i) {
            Lane& lane = *members_[first + std::min<size_t>(i, width - 1)];
            // With 5 lanes and a 2-lane kernel, the third call has width 1: slot 1 rereads the
            // fifth lane's data but writes to scratch, so no real state is advanced twice.
            states_[i] = i < width ? lane.state : &scratch_states_[8 * size_t{i}];
            data_[i] = lane.data;
        }
        kernel.compress(states_.data(), data_.data(), static_cast<size_t>(blocks));
    }
    const uint64_t bytes = blocks * sha256_block_bytes;
    for (Lane* lane : members_) {
        lane->data += bytes;
        lane->available -= bytes;
        lane->left -= bytes;
        lane->compressed += bytes;
    }
}

// Resumes from the chaining value and the byte count already compressed, since SHA-256 padding
// encodes the whole message's length.
void Sha256Lanes::finish(Lane& lane, uint8_t digest[32]) {
    SHA256 tail(lane.state, lane.compressed);
    tail.update(lane.data, static_cast<size_t>(lane.left));
    std::memcpy(digest, tail.digest(), 32);
    lane.busy = false;
    --busy_;
}

}  // namespace vornak
