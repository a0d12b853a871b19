#include "cut_points.hpp"

#include <algorithm>
#include <bit>
#include <memory>
#include <span>

#include "content_cut_search.hpp"
#include "gear_table.hpp"

namespace vornak {

namespace {

constexpr size_t scan_buffer_size = 1 << 20;

// h shifts left one bit per byte, so a byte 64 or more positions back has left
// all 64 bits: h depends only on the last 64 bytes scanned.
constexpr uint64_t hash_window = 64;

// The stretch of the file held in memory. The scan only moves forward, often
// skipping ahead, so a request outside the buffer refills it at that offset,
// asking for no more than the caller needs. After a short read nothing more
// is read.
class ScanWindow {
public:
    // A small file gets a buffer of its own size.
    ScanWindow(const ReadAt& read, uint64_t file_size)
        : read_(read),
          capacity_(static_cast<size_t>(std::min<uint64_t>(scan_buffer_size, file_size))),
          buffer_(std::make_unique_for_overwrite<uint8_t[]>(capacity_)) {}

    // The bytes from `offset` up to at most `end`; empty when the data ends
    // before `offset`.
    std::span<const uint8_t> bytes(uint64_t offset, uint64_t end) {
        if (offset < begin_ || offset - begin_ >= length_) {
            if (ended_) return {};
            const size_t wanted = static_cast<size_t>(std::min<uint64_t>(capacity_, end - offset));
            begin_ = offset;
            length_ = read_(offset, buffer_.get(), wanted);
            ended_ = length_ < wanted;
            if (length_ == 0) return {};
        }
        const size_t skip = static_cast<size_t>(offset - begin_);
        const size_t count = static_cast<size_t>(std::min<uint64_t>(length_ - skip, end - offset));
        return {buffer_.get() + skip, count};
    }

private:
    const ReadAt& read_;
    const size_t capacity_;
    std::unique_ptr<uint8_t[]> buffer_;
    uint64_t begin_ = 0;
    size_t length_ = 0;
    bool ended_ = false;
};

}  // namespace

uint64_t cut_mask(uint64_t avg_chunk) { return std::bit_floor(avg_chunk) - 1; }

void scan_cut_points(const ReadAt& read, uint64_t file_size, const ChunkSizes& sizes,
                     const std::function<void(uint64_t)>& on_cut) {
    const std::array<uint64_t, 256>& gear = gear_table();
    const uint64_t mask = cut_mask(sizes.avg_chunk);
    // Tail rule: a cut must leave at least min_chunk bytes, so none lies past
    // this offset (and, min_chunk being positive, none at the file size).
    if (file_size < sizes.min_chunk) return;
    const uint64_t last_cut = file_size - sizes.min_chunk;
    const ContentCutSearch search(mask);

    ScanWindow window(read, file_size);
    uint64_t start = 0;
    while (last_cut - start >= sizes.min_chunk) {
        const uint64_t first_candidate = start + sizes.min_chunk;
        const bool max_cut_allowed = sizes.max_chunk <= last_cut - start;
        const uint64_t last_candidate = max_cut_allowed ? start + sizes.max_chunk : last_cut;

        // h restarts at 0 at the chunk start; only the bytes that still reach
        // the first candidate need rolling in, without tests.
        uint64_t h = 0;
        uint64_t offset = first_candidate - std::min(sizes.min_chunk, hash_window);
        while (offset < first_candidate - 1) {
            const std::span<const uint8_t> bytes = window.bytes(offset, first_candidate - 1);
            if (bytes.empty()) return;
            for (const uint8_t b : bytes) h = (h << 1) + gear[b];
            offset += bytes.size();
        }

        // The byte at offset i ends a chunk of length i + 1 - start.
        uint64_t cut = last_candidate;
        bool content_cut = false;
        while (offset < last_candidate) {
            const std::span<const uint8_t> bytes = window.bytes(offset, last_candidate);
            if (bytes.empty()) return;
            const size_t hit = search.find(bytes, h);
            if (hit < bytes.size()) {
                cut = offset + hit + 1;
                content_cut = true;
                break;
            }
            offset += bytes.size();
        }
        // No content cut up to the tail limit: the rest is the last chunk.
        if (!content_cut && !max_cut_allowed) return;
        on_cut(cut);
        start = cut;
    }
}

std::vector<uint64_t> find_cut_points(const ReadAt& read, uint64_t file_size, const ChunkSizes& sizes) {
    std::vector<uint64_t> cuts{0};
    scan_cut_points(read, file_size, sizes, [&cuts](uint64_t cut) { cuts.push_back(cut); });
    return cuts;
}

}  // namespace vornak
