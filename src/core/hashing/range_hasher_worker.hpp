#pragma once
// The range hasher's worker: the lanes of one thread, and what they read.
// Only the range hasher includes this.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "hashing/range_hasher.hpp"

namespace vornak {

// The lanes of one worker thread, or of the calling thread. Each step gives
// idle lanes the next ranges, reads the next piece of every lane that needs
// one (from a file; ranges in memory are there whole), and advances the
// lanes together; or, with the lanes idle, hashes a span whole.
class RangeHasher::Worker {
public:
    Worker(RangeHasher& owner, bool on_caller, unsigned int lanes);

    // False once this worker has nothing left to do.
    bool step();

private:
    // What a lane reads its range into, and how far it has read.
    struct LaneRead {
        std::unique_ptr<uint8_t[]> buffer;
        size_t capacity = 0;
        size_t piece = 0;  // bytes read at a time
        ByteRange range;
        uint64_t number = 0;  // the range's index in the call
        uint64_t read = 0;
        uint64_t told = 0;  // the kernel was told of the range's bytes up to here (ReadWindow)
    };

    struct SpanJob {
        uint64_t job = 0;
        uint64_t first = 0;
        uint64_t count = 0;
        ByteRange bytes;
    };

    bool is_span(uint64_t index) const { return h_.slots_[index % h_.slots_.size()].span_ranges > 0; }

    // Gives idle lanes the next ranges of the schedule; a thread waits only
    // when no lane is busy, the calling thread never waits. A job of the
    // ranges that run alone is taken only with no lane busy, and nothing
    // joins it.
    bool take_ranges();

    // Under the hasher's lock. Returns the range's length.
    uint64_t start(uint64_t index, size_t piece, bool is_long = false);

    // Drops the lanes whose ranges the call no longer needs, and reads
    // where a lane has less than half a piece left.
    void supply_lanes();

    // A range longer than one read, of a file that comes from the disk, is
    // read a piece at a time: the kernel is told of its next bytes ahead of
    // the lane (see ReadWindow).
    void tell_disk_ahead(LaneRead& read) const;

    // Reads the span taken (one read), hashes the ranges it holds whole in
    // the lanes, and hands their digests over encoded; a range the file no
    // longer holds fails the span.
    bool hash_span();

    RangeHasher& h_;
    const bool on_caller_;
    Sha256Lanes lanes_;
    const size_t piece_;
    const uint64_t disk_ahead_;  // bytes of a range told to the kernel ahead of its lane
    std::vector<LaneRead> reads_;  // per lane
    std::vector<bool> long_;       // per lane: its range is long (RangeSchedule::long_above)
    std::vector<unsigned int> order_;
    bool alone_ = false;  // the busy lanes are a job of ranges that run alone
    std::optional<SpanJob> span_;  // taken, to hash next
    std::unique_ptr<uint8_t[]> span_buffer_;
    std::vector<Sha256Digest> span_digests_;
    std::vector<char> encoded_;
};

}  // namespace vornak
