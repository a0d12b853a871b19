#pragma once
// The leaves of a file cut into many short leaves of one length, hashed span
// by span: one read brings a span of consecutive leaves into memory, and the
// lanes of the plan's kernels hash them side by side straight from it. Taken
// one range at a time (the lane hasher's way) every leaf costs a read, a
// queue entry and a handover, which outweighs hashing a leaf of a few KiB.
// The leaves' hex digests leave span by span in file order, through a window
// of a few spans, so memory does not grow with the number of leaves.

#include <cstdint>
#include <functional>
#include <string>

#include "call_poll.hpp"
#include "file_access.hpp"
#include "sha256_kernels.hpp"

namespace vornak {

// Leaves up to this long are hashed in spans: a 1 MiB span then still holds
// a leaf for every lane of the widest kernel.
inline constexpr uint64_t longest_span_leaf = 64 * 1024;

// Receives the hex digests (64 characters each, back to back) of `leaves`
// consecutive leaves, in file order; on a worker or the calling thread,
// never two at once.
using LeafHexSink = std::function<void(const char* hex, uint64_t leaves)>;
// The message a call fails with when the leaf at `offset` is not all there.
using LeafFailure = std::function<std::string(uint64_t offset)>;

// Hashes the leaves of `leaf_size` bytes (the last one may be shorter) of
// the first `file_size` bytes of `file`, with up to `workers` threads, the
// calling thread one of them; threads the system refuses are done without.
// A leaf that the file no longer holds in full fails the call, with the
// message for the first such leaf in file order. `poll` runs on the calling
// thread between spans and while it waits; when it throws, the workers stop
// after the span in hand and that exception leaves.
void hash_leaves_in_spans(const InputFile& file, uint64_t file_size, uint64_t leaf_size, unsigned int workers,
                          const LeafHexSink& sink, const LeafFailure& failure, const PollHook& poll,
                          const Sha256Plan& plan);

}  // namespace vornak
