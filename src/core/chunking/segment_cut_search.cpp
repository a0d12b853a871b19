#include "chunking/segment_cut_search.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "chunking/gear/gear_table.hpp"

namespace vornak {

namespace {

constexpr size_t lead_in = gear_scan_lead_in;
// Bits of the hash tested first at a filter's mark.
constexpr unsigned first_test_bits = 16;

// The hash after the byte at `last`, rolled from 0 over the `count` bytes
// ending there: the sum of GEAR[byte j back] << j. Four interleaved chains
// (bytes j = c mod 4 in chain c) keep the additions from waiting on each
// other; each chain shifts by a constant.
uint64_t rolled_hash(const uint8_t* last, unsigned count) {
    const std::array<uint64_t, 256>& gear = gear_table();
    uint64_t chains[4] = {0, 0, 0, 0};
    const uint8_t* oldest = last + 1 - count;
    unsigned rest = count;
    for (; rest % 4 != 0; --rest) chains[0] = (chains[0] << 1) + gear[*oldest++];
    // The bytes already rolled into chain 0 must shift as far as the rest.
    chains[0] <<= rest;
    uint64_t head = chains[0];
    chains[0] = 0;
    for (; rest > 0; rest -= 4, oldest += 4)
        for (unsigned c = 0; c < 4; ++c) chains[c] = (chains[c] << 4) + gear[oldest[3 - c]];
    return head + chains[0] + (chains[1] << 1) + (chains[2] << 2) + (chains[3] << 3);
}

}  // namespace

const GearScanKernel& preferred_gear_scan_kernel() {
    static const GearScanKernel preferred = [] {
        for (const GearScanKernel& kernel : gear_scan_kernels())
            if (kernel.supported) return kernel;
        return gear_scan_portable_kernel();
    }();
    return preferred;
}

uint64_t SegmentCandidates::next_candidate(uint64_t from) const {
    // Position p ends byte p - 1.
    const uint64_t first = std::max(from, begin + 1);
    if (first > data_end) return UINT64_MAX;
    const uint64_t index = first - 1 - begin;
    if (every_position) return first;
    if (!dense) {
        const auto it = std::lower_bound(indices.begin(), indices.end(), index);
        return it == indices.end() ? UINT64_MAX : begin + *it + 1;
    }
    const uint64_t count = data_end - begin;
    for (uint64_t w = index / 64; w * 64 < count; ++w) {
        uint64_t bits = bitmap[w];
        if (w == index / 64) bits &= ~uint64_t{0} << (index % 64);
        if (bits != 0) {
            const uint64_t hit = w * 64 + std::countr_zero(bits);
            return hit < count ? begin + hit + 1 : UINT64_MAX;
        }
    }
    return UINT64_MAX;
}

SegmentSearcher::SegmentSearcher(uint64_t mask, const GearScanKernel& kernel, uint64_t longest)
    : mask_(mask),
      bits_(static_cast<unsigned>(std::countr_one(mask))),
      kernel_(kernel),
      piece_(static_cast<size_t>(std::min<uint64_t>(piece_size, (longest + 63) / 64 * 64))),
      marked_words_(std::make_unique_for_overwrite<uint32_t[]>(piece_ / 64)) {}

size_t SegmentSearcher::kept_bytes_needed(uint64_t length) { return lead_in + static_cast<size_t>(length) + 64; }

void SegmentSearcher::refine(const uint8_t* bytes, uint64_t offset, size_t count, uint64_t* words) {
    const size_t word_count = (count + 63) / 64;
    // Bytes past the data are padding.
    if (count % 64 != 0) words[word_count - 1] &= ~(~uint64_t{0} << (count % 64));
    // Bytes in the first 64 of the file have less than a full lead-in (the
    // buffer holds zeros before the file's start): roll them from the start
    // of the file, as the hash is.
    size_t exact = 0;
    if (offset < lead_in) {
        const std::array<uint64_t, 256>& gear = gear_table();
        uint64_t h = 0;
        for (const uint8_t* b = bytes - offset; b < bytes; ++b) h = (h << 1) + gear[*b];
        exact = std::min<size_t>(count, lead_in - offset);
        for (size_t i = 0; i < exact; ++i) {
            h = (h << 1) + gear[bytes[i]];
            const uint64_t bit = uint64_t{1} << (i % 64);
            words[i / 64] = (h & mask_) == 0 ? words[i / 64] | bit : words[i / 64] & ~bit;
        }
    }
    // The words holding marks, listed without a branch per word: on random
    // data three words in four hold none, at random.
    size_t marked = 0;
    for (size_t w = 0; w < word_count; ++w) {
        marked_words_[marked] = static_cast<uint32_t>(w);
        marked += words[w] != 0;
    }
    marked_count_ = marked;
    // A filter's marks are exact up to 8 bits; past that they are the
    // positions whose low 8 bits are zero, and the rest of the bits decide.
    if (!kernel_.filter || bits_ <= 8) return;
    // Past 16 bits, the low 16 (from the last 16 bytes) turn away all but 1
    // in 256 of the marks before the whole width is rolled.
    const unsigned first_bits = std::min(bits_, first_test_bits);
    const uint64_t first_mask = mask_ & ((uint64_t{1} << first_bits) - 1);
    for (size_t m = 0; m < marked; ++m) {
        const size_t w = marked_words_[m];
        for (uint64_t bits = words[w]; bits != 0; bits &= bits - 1) {
            const size_t i = w * 64 + std::countr_zero(bits);
            if (i < exact) continue;
            if ((rolled_hash(bytes + i, first_bits) & first_mask) != 0 ||
                (bits_ > first_bits && (rolled_hash(bytes + i, bits_) & mask_) != 0))
                words[w] &= ~(uint64_t{1} << (i % 64));
        }
    }
}

void SegmentSearcher::search(const ReadAt& read, uint64_t begin, uint64_t end, SegmentCandidates& out,
                             uint8_t* keep) {
    out.begin = begin;
    out.end = end;
    out.data_end = begin;
    out.every_position = bits_ == 0;
    out.dense = false;
    out.indices.clear();
    const size_t length = static_cast<size_t>(end - begin);
    // A list longer than this takes more memory than the bitmap's quarter.
    const size_t most_listed = length / 128;
    // Every word up to the end of the data is written below; nothing reads
    // past it.
    out.bitmap.resize(out.every_position ? 0 : (length + 63) / 64);

    if (!keep && !buffer_) buffer_ = std::make_unique_for_overwrite<uint8_t[]>(lead_in + piece_);
    uint8_t* const start = (keep ? keep : buffer_.get()) + lead_in;
    // The lead-in of the first piece comes from the file (zeros before its
    // start, which refine() corrects for); later pieces take the end of the
    // piece before, where it already lies when the bytes are kept.
    const size_t first_lead = static_cast<size_t>(std::min<uint64_t>(lead_in, begin));
    std::memset(start - lead_in, 0, lead_in - first_lead);
    if (first_lead > 0 && read(begin - first_lead, start - first_lead, first_lead) < first_lead) return;

    for (size_t done = 0; done < length;) {
        const size_t wanted = std::min(piece_, length - done);
        uint8_t* const bytes = keep ? start + done : start;
        const size_t got = read(begin + done, bytes, wanted);
        if (got > 0 && !out.every_position) {
            const size_t words = (got + 63) / 64;
            std::memset(bytes + got, 0, words * 64 - got);
            uint64_t* marks = out.bitmap.data() + done / 64;
            kernel_.scan(bytes, words, mask_, marks);
            refine(bytes, begin + done, got, marks);
            // Few candidates (the usual case) are kept as a short list; many,
            // in the bitmap alone.
            for (size_t m = 0; m < marked_count_ && !out.dense; ++m) {
                const size_t w = marked_words_[m];
                for (uint64_t bits = marks[w]; bits != 0; bits &= bits - 1)
                    out.indices.push_back(static_cast<uint32_t>(done + w * 64 + std::countr_zero(bits)));
                if (out.indices.size() > most_listed) out.dense = true;
            }
        }
        done += got;
        out.data_end = begin + done;
        if (got < wanted) break;
        if (!keep) std::memmove(bytes - lead_in, bytes + got - lead_in, lead_in);
    }
    if (out.dense) out.indices.clear();
}

}  // namespace vornak
