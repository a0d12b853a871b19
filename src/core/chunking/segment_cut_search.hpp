#pragma once
// Content-cut candidates of one segment of a file, found without knowing where
// its chunks start. The hash only shifts left, so its k masked bits (mask
// 2^k - 1) after a byte depend on that byte and the k - 1 before it alone:
// wherever a chunk began at least k bytes earlier, the content test there
// gives the same answer as for a hash rolled from the start of the file,
// without resets. Those positions are the candidates; segments can be
// searched by any thread in any order, and the walk that applies the chunk
// size rules (cut_points.cpp) tests positions nearer a chunk start itself.

#include <cstdint>
#include <memory>
#include <vector>

#include "chunking/cut_points.hpp"
#include "chunking/gear/gear_scan.hpp"
#include "platform/tuning.hpp"

namespace vornak {

// The candidates of bytes [begin, end) of the file. A candidate is named by
// its position: the offset just after the byte whose hash passes the test.
struct SegmentCandidates {
    uint64_t begin = 0;
    uint64_t end = 0;
    // Where the data ended: `end`, or less when the file held fewer bytes.
    uint64_t data_end = 0;
    // Mask 0: every position passes.
    bool every_position = false;
    // Sparse candidates as byte indices from `begin`, ascending; when they
    // are many, a bitmap of bytes instead (bit i of word i / 64: byte begin + i).
    std::vector<uint32_t> indices;
    std::vector<uint64_t> bitmap;
    bool dense = false;

    bool data_ended() const { return data_end < end; }

    // The first candidate position at or after `from`, or UINT64_MAX when the
    // segment has none there.
    uint64_t next_candidate(uint64_t from) const;
};

// The first supported kernel in the fixed order of preference, chosen once
// per process without running any: timing them would run every advertised
// kernel (a processor that advertises an instruction set it cannot run would
// fault) and could choose differently from noise in two processes.
const GearScanKernel& preferred_gear_scan_kernel();

// Searches segments with one piece buffer of its own: one per thread.
class SegmentSearcher {
public:
    // Bytes read and scanned at a time: small enough to stay in the core's
    // cache between the read and the scan.
    static constexpr size_t piece_size = tuning::cached_piece;

    // `longest` (the longest segment it will search) only sizes the buffer,
    // so a small file costs a small allocation.
    SegmentSearcher(uint64_t mask, const GearScanKernel& kernel = preferred_gear_scan_kernel(),
                    uint64_t longest = piece_size);

    // Reads bytes [begin, end) (and up to 64 before, the hash's lead-in) and
    // fills `out`, reusing its storage. A short read ends the data there.
    // Segments must be shorter than 4 GiB. With `keep` (kept_bytes_needed()
    // of them for this segment), the bytes stay there after the search, from
    // keep + gear_scan_lead_in on; without it they pass through a piece
    // buffer of the searcher's own.
    void search(const ReadAt& read, uint64_t begin, uint64_t end, SegmentCandidates& out, uint8_t* keep = nullptr);

    // The size of a buffer that keeps a segment of `length` bytes: the
    // lead-in before it and the kernels' padding after it.
    static size_t kept_bytes_needed(uint64_t length);

private:
    // Keeps the candidates among the kernel's marks of the piece at file
    // offset `offset` (`count` bytes at `bytes`, the lead-in before them),
    // marks rewritten in `words`, and lists the words that hold any.
    void refine(const uint8_t* bytes, uint64_t offset, size_t count, uint64_t* words);

    uint64_t mask_;
    unsigned bits_;
    GearScanKernel kernel_;
    size_t piece_;  // bytes read at a time, a multiple of 64
    std::unique_ptr<uint8_t[]> buffer_;  // allocated at the first search that keeps no bytes
    std::unique_ptr<uint32_t[]> marked_words_;
    size_t marked_count_ = 0;
};

}  // namespace vornak
