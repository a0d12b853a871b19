#pragma once
// The order in which a range hasher's workers take ranges, decided once from
// the ranges' lengths, the hashing plan and the worker count, before any
// thread starts. A long range in a full group of lanes advances at one
// lane's part of the multi-message rate and would finish last; alone on a
// worker it runs at the single-message rate. The ranges worth that run alone
// (two together where the plan's two-lane kernel beats one message); the
// others share the lanes, longest first, so the lanes run long together.

#include <cstdint>
#include <span>
#include <vector>

#include "platform/tuning.hpp"
#include "sha256/sha256_kernels.hpp"

namespace vornak {

inline constexpr uint64_t no_range = UINT64_MAX;

struct RangeSchedule {
    // Messages a worker's lanes hold at once: the ranges spread evenly over
    // the workers, at most the widest kernel's lanes.
    unsigned int lanes_per_worker = 1;
    // The bytes a worker's share of the work comes to: it takes no more
    // ranges at a time into its lanes once it has taken that much, so that
    // two long ranges go to two workers rather than two lanes of one.
    uint64_t share_bytes = 0;
    // A range longer than a lane's even share of the bytes would still run
    // when the others were done, were two of them in one worker's lanes:
    // such ranges are spread over the workers, at most most_long in a
    // worker's lanes at once.
    uint64_t long_above = UINT64_MAX;
    unsigned int most_long = 0;
    // Taken first, each by a worker with nothing else in hand: a range (an
    // index into the lengths), or two, the second no_range when alone.
    std::vector<std::pair<uint64_t, uint64_t>> alone;
    // The rest, in the order the lanes take them.
    std::vector<uint64_t> shared;
};

// The schedule for ranges of `lengths` on `workers` workers hashing by
// `plan`. The k longest ranges of at least tuning::min_alone_bytes go alone for the
// k of the least time the call then takes at least (the longest alone; all
// the work at the rates it runs at, shared by the workers; the longest left
// to the lanes at one lane's rate, after the alone work of its worker when
// every worker has some), and none unless some k > 0 is strictly faster.
// Where more go alone than there are workers, they go in pairs while that
// leaves more jobs than workers, if two messages together run faster than
// one and the second is at least half as long as the first.
RangeSchedule plan_schedule(std::span<const uint64_t> lengths, const Sha256Plan& plan, unsigned int workers);

}  // namespace vornak
