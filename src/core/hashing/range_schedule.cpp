/*
 * Plans how ranges are spread over workers, from their lengths and the kernels' nominal rates
 * alone; it reads and hashes nothing. plan_schedule() sorts the ranges longest first, and
 * alone_count() estimates how many from the front of that order should leave the shared lanes.
 * Those become jobs of one or two ranges, and the rest are shared under limits on bytes and long
 * ranges.
 */
#include "hashing/range_schedule.hpp"

#include <algorithm>
#include <numeric>

namespace vornak {

namespace {

// Two messages together, through the kernel the plan has for two lanes: its
// nominal rate is over all its lanes, of which two are busy, and a one-lane
// kernel runs twice.
double pair_rate(const Sha256Plan& plan) {
    // Returning the single rate makes plan_schedule() form no pairs, as it asks for a strictly
    // higher one.
    if (plan.by_width.size() <= 2) return plan.single_rate;
    const Sha256MultiKernel& kernel = plan.by_width[2];
    return kernel.nominal_rate * 1e6 * (kernel.lanes >= 2 ? 2.0 / kernel.lanes : 1.0);
}

// How many of the longest candidates (lengths in descending order) go alone.
size_t alone_count(const std::vector<double>& candidates, double total, const Sha256Plan& plan, double workers) {
    const double lane_rate = plan.widest_rate / plan.widest.lanes;
    double best = 0, alone_bytes = 0;
    size_t best_k = 0;
    for (size_t k = 0; k <= candidates.size(); ++k) {
        if (k > 0) alone_bytes += candidates[k - 1];
        const double alone_time = alone_bytes / plan.single_rate;
        const double lanes_longest = k < candidates.size() ? candidates[k] / lane_rate : 0;
        // The estimate is the largest of three times: the longest range alone, all work split
        // evenly, and the longest candidate left in a lane, which starts late if alone jobs occupy
        // every worker. With a single rate of 2, four lanes at 1 each, two workers and lengths 100
        // (the one candidate) and 100 in short ranges, k = 0 gives 100 and k = 1 gives 50.
        const double time = std::max({k > 0 ? candidates[0] / plan.single_rate : 0.0,
                                      (alone_time + (total - alone_bytes) / plan.widest_rate) / workers,
                                      lanes_longest + (double(k) >= workers ? alone_time / workers : 0)});
        // Ties keep the smaller k, so a range leaves the lanes only for a gain.
        if (k == 0 || time < best) {
            best = time;
            best_k = k;
        }
    }
    return best_k;
}

}  // namespace

RangeSchedule plan_schedule(std::span<const uint64_t> lengths, const Sha256Plan& plan, unsigned int workers) {
    workers = std::max(workers, 1u);
    RangeSchedule schedule;
    const uint64_t count = lengths.size();
    // Rounded up: 10 ranges over 4 workers make 3 lanes each, if the kernel has them.
    const uint64_t share = count / workers + (count % workers != 0);
    schedule.lanes_per_worker = static_cast<unsigned int>(std::clamp<uint64_t>(share, 1, plan.widest.lanes));
    uint64_t total = 0;
    for (const uint64_t length : lengths) total += length;
    schedule.share_bytes = std::max<uint64_t>(total / workers + (total % workers != 0), 1);

    // Longest first, the earlier of equals first.
    std::vector<uint64_t> order(count);
    std::iota(order.begin(), order.end(), uint64_t{0});
    std::stable_sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) { return lengths[a] > lengths[b]; });

    size_t alone = 0;
    if (workers > 1) {
        std::vector<double> candidates;
        // Taken in sorted order, the candidates are the front of order, so the count from
        // alone_count() also indexes order.
        for (const uint64_t i : order)
            if (lengths[i] >= tuning::min_alone_bytes) candidates.push_back(double(lengths[i]));
        alone = alone_count(candidates, double(total), plan, workers);
    }
    const bool pairs = schedule.lanes_per_worker >= 2 && pair_rate(plan) > plan.single_rate;
    for (size_t i = 0; i < alone;) {
        const size_t jobs_if_single = schedule.alone.size() + (alone - i);
        // Pairs form only while single jobs would outnumber the workers, and only if the second
        // range is at least half the first. Five equal ranges over 3 workers become two pairs and
        // a single.
        if (pairs && jobs_if_single > workers && i + 1 < alone && 2 * lengths[order[i + 1]] >= lengths[order[i]]) {
            schedule.alone.emplace_back(order[i], order[i + 1]);
            i += 2;
        } else {
            schedule.alone.emplace_back(order[i], no_range);
            i += 1;
        }
    }
    schedule.shared.assign(order.begin() + static_cast<std::ptrdiff_t>(alone), order.end());
    if (workers > 1) {
        // The average bytes per lane: 1000 bytes over 2 workers of 4 lanes make ranges above 125
        // long.
        schedule.long_above = total / (uint64_t{workers} * schedule.lanes_per_worker);
        const auto longs = static_cast<uint64_t>(std::count_if(
            schedule.shared.begin(), schedule.shared.end(),
            [&](uint64_t i) { return lengths[i] > schedule.long_above; }));
        // Rounded up so that the workers' limits together cover every long range: 5 over 2 workers
        // allow 3 each.
        schedule.most_long = static_cast<unsigned int>(longs / workers + (longs % workers != 0));
    }
    return schedule;
}

}  // namespace vornak
