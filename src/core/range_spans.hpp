#pragma once
// Short byte ranges of one open file, hashed span by span: one read brings a
// span of consecutive ranges into memory, and the lanes of the plan's
// kernels hash them side by side straight from it. Taken one range at a time
// (the lane hasher's way) every range costs a read, a queue entry and a
// handover, which outweighs hashing a range of a few KiB. The tree hash's
// short leaves and the short tensors of a safetensors file go this way.
//
// Each span's digests are encoded on the worker that hashed it (as hex for
// the tree's root) and leave span by span in order, through a window of a
// few spans, so memory does not grow with the number of ranges.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "byte_range.hpp"
#include "call_poll.hpp"
#include "file_access.hpp"
#include "sha256_kernels.hpp"
#include "sha256_lanes.hpp"

namespace vornak {

// Ranges this short or shorter are worth hashing in spans: a 1 MiB span
// then still holds one for every lane of the widest kernel.
inline constexpr uint64_t longest_span_range = 64 * 1024;
// A span's bytes: small enough to stay in the core's L2 cache from the read
// to the hash.
inline constexpr uint64_t span_bytes = 1 << 20;
// Bounds a span's digests and their encoding however short the ranges.
inline constexpr uint64_t most_span_ranges = 16384;

// Ranges [first, first + count) of the call, all within `bytes`.
struct RangeSpan {
    uint64_t first = 0;
    uint64_t count = 0;
    ByteRange bytes;
};

// How the ranges fall into spans. The ranges lie in order of offset, each
// span's within its bytes, which are at most `most_bytes` long.
struct SpanLayout {
    uint64_t spans = 0;
    std::function<RangeSpan(uint64_t span)> span;
    std::function<ByteRange(uint64_t range)> range;
    uint64_t most_ranges = 0;  // in any one span
    uint64_t most_bytes = 0;
};

// Turns `count` digests of a span into what the sink takes (appended to
// `out`, which comes empty); runs on the worker that hashed them.
using SpanEncoder = std::function<void(const Sha256Digest* digests, uint64_t count, std::vector<char>& out)>;
// Receives each span's encoded digests, in span order, on a worker or the
// calling thread, never two at once, with no lock held.
using SpanSink = std::function<void(uint64_t first, uint64_t count, const std::vector<char>& encoded)>;

// Hashes every range of `layout` with up to `workers` threads, the calling
// thread one of them; threads the system refuses are done without. Returns
// the first range, in order, that the file no longer holds in full: the
// sink has then had every span before the one holding it. `poll` runs on the
// calling thread between spans and while it waits; when it throws, the
// workers stop after the span in hand and that exception leaves.
std::optional<uint64_t> hash_range_spans(const InputFile& file, const SpanLayout& layout, unsigned int workers,
                                         const SpanEncoder& encode, const SpanSink& sink, const PollHook& poll,
                                         const Sha256Plan& plan);

}  // namespace vornak
