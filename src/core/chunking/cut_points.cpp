#include "chunking/cut_points.hpp"

#include <algorithm>
#include <bit>

#include "chunking/candidate_pipeline.hpp"
#include "chunking/gear/gear_table.hpp"

namespace vornak {

namespace {

// The candidates in file order, read segment by segment as the walk moves on.
class CandidateCursor {
public:
    enum class Outcome { found, none, data_ended };

    CandidateCursor(CandidatePipeline& pipeline, const std::function<void(uint64_t)>& on_clear)
        : pipeline_(pipeline), on_clear_(on_clear) {}

    // The first candidate position in [from, to] (from > 0), or none when
    // the data reaches `to` without one, or data_ended when it ends first.
    // Passing a segment with none tells on_clear its end.
    Outcome first(uint64_t from, uint64_t to, uint64_t& found) {
        for (;;) {
            if (!segment_ || from > segment_->end) {
                if (segment_ && segment_->data_ended()) return Outcome::data_ended;
                // Positions up to the file size lie in some segment.
                segment_ = &pipeline_.next();
                ++segments_seen_;
                continue;
            }
            found = segment_->next_candidate(from);
            if (found <= to) return Outcome::found;
            if (to <= segment_->data_end) return Outcome::none;
            if (segment_->data_ended()) return Outcome::data_ended;
            if (on_clear_) on_clear_(segment_->end);
            from = segment_->end + 1;
        }
    }

    // False when the data ends before the last segment's end.
    bool data_reaches_the_end() {
        for (;;) {
            if (segment_ && segment_->data_ended()) return false;
            if (segments_seen_ == pipeline_.segments()) return true;
            segment_ = &pipeline_.next();
            ++segments_seen_;
        }
    }

private:
    CandidatePipeline& pipeline_;
    const std::function<void(uint64_t)>& on_clear_;
    const SegmentCandidates* segment_ = nullptr;
    size_t segments_seen_ = 0;
};

// The first position in [start + min_chunk, last] (all less than k bytes
// after `start`) that passes the content test for a chunk beginning at
// `start`: there the hash still holds bits rolled in from `start`, not only
// from the last k bytes, so the segment search cannot have judged them.
CandidateCursor::Outcome first_near_start(const ReadAt& read, uint64_t start, uint64_t min_chunk, uint64_t last,
                                          uint64_t mask, uint64_t& found) {
    uint8_t bytes[64];
    const size_t wanted = static_cast<size_t>(last - start);
    const size_t got = read(start, bytes, wanted);
    const std::array<uint64_t, 256>& gear = gear_table();
    uint64_t h = 0;
    for (size_t i = 0; i < got; ++i) {
        h = (h << 1) + gear[bytes[i]];
        if (i + 1 >= min_chunk && (h & mask) == 0) {
            found = start + i + 1;
            return CandidateCursor::Outcome::found;
        }
    }
    return got < wanted ? CandidateCursor::Outcome::data_ended : CandidateCursor::Outcome::none;
}

}  // namespace

uint64_t cut_mask(uint64_t avg_chunk) { return std::bit_floor(avg_chunk) - 1; }

SearchPlan default_search_plan(uint64_t file_size, const CpuFacts& cpu, uint64_t segment_size) {
    SearchPlan plan;
    for (uint64_t end = 0; end < file_size;) {
        end = file_size - end > segment_size ? end + segment_size : file_size;
        plan.segment_ends.push_back(end);
    }
    plan.workers = plan.segment_ends.size() > 1 ? cpu.workers(plan.segment_ends.size()) : 0;
    return plan;
}

std::optional<uint64_t> scan_cut_points(const ReadAt& read, uint64_t file_size, const ChunkSizes& sizes,
                                        const SearchPlan& plan, const std::function<void(uint64_t)>& on_cut,
                                        const PollHook& poll, const std::function<void(uint64_t)>& on_clear) {
    CandidatePipeline pipeline(read, cut_mask(sizes.avg_chunk), plan.segment_ends, plan.workers,
                               plan.kernel ? *plan.kernel : preferred_gear_scan_kernel(), poll, plan.skipped);
    return walk_cut_points(pipeline, read, file_size, sizes, on_cut, on_clear);
}

std::optional<uint64_t> walk_cut_points(CandidatePipeline& pipeline, const ReadAt& read, uint64_t file_size,
                                        const ChunkSizes& sizes, const std::function<void(uint64_t)>& on_cut,
                                        const std::function<void(uint64_t)>& on_clear) {
    using Outcome = CandidateCursor::Outcome;
    const uint64_t mask = cut_mask(sizes.avg_chunk);
    // Positions at least this far after a chunk start are judged by the
    // segment search alone.
    const uint64_t k = static_cast<uint64_t>(std::countr_one(mask));
    CandidateCursor candidates(pipeline, on_clear);

    uint64_t start = 0;
    // Tail rule: a cut must leave at least min_chunk bytes, so none lies past
    // last_cut (and, min_chunk being positive, none at the file size).
    if (file_size >= sizes.min_chunk) {
        const uint64_t last_cut = file_size - sizes.min_chunk;
        while (last_cut - start >= sizes.min_chunk) {
            const uint64_t first_candidate = start + sizes.min_chunk;
            const bool max_cut_allowed = sizes.max_chunk <= last_cut - start;
            const uint64_t last_candidate = max_cut_allowed ? start + sizes.max_chunk : last_cut;

            uint64_t cut = 0;
            Outcome outcome = Outcome::none;
            if (first_candidate < start + k) {
                const uint64_t near_end = std::min(start + k - 1, last_candidate);
                outcome = first_near_start(read, start, sizes.min_chunk, near_end, mask, cut);
            }
            const uint64_t free_from = std::max(first_candidate, start + k);
            if (outcome == Outcome::none && free_from <= last_candidate)
                outcome = candidates.first(free_from, last_candidate, cut);
            if (outcome == Outcome::data_ended) return start;
            if (outcome == Outcome::none) {
                // No content cut up to the tail limit: the rest is the last chunk.
                if (!max_cut_allowed) break;
                cut = last_candidate;
            }
            on_cut(cut);
            start = cut;
        }
    }
    if (!candidates.data_reaches_the_end()) return start;
    return std::nullopt;
}

}  // namespace vornak
