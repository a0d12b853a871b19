#include "chunker.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "cut_points.hpp"
#include "lane_hasher.hpp"
#include "sha256.hpp"
#include "worker_count.hpp"

namespace vornak {

namespace {

void check_chunk_sizes(const ChunkSizes& sizes) {
    if (sizes.min_chunk == 0 || sizes.avg_chunk < sizes.min_chunk || sizes.max_chunk < sizes.avg_chunk)
        throw std::runtime_error("Invalid chunk sizes: require min <= avg <= max, min > 0");
}

std::string truncated_read_message(uint64_t chunk_start) {
    return "Truncated read in chunk at offset " + std::to_string(chunk_start);
}

// What the hasher has taken and given back, so that the calling thread can
// wait for it in slices and poll in between: the hasher's own waits do not
// poll. Before each range the ranges in flight stay below the hasher's window
// (so adding never waits there), and before the end the bytes in flight drop
// to a few milliseconds of hashing (so its final wait is short).
class HashingProgress {
public:
    HashingProgress(unsigned int workers, const PollHook& poll)
        : final_bytes_(uint64_t{workers} * 8 * 1024 * 1024), poll_(poll) {}

    // On the calling thread, which alone touches the added counts.
    void added(uint64_t bytes) {
        ++ranges_added_;
        bytes_added_ += bytes;
    }

    // On a hasher worker.
    void emitted(uint64_t bytes) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            bytes_emitted_.fetch_add(bytes, std::memory_order_relaxed);
            ranges_emitted_.fetch_add(1, std::memory_order_relaxed);
        }
        changed_.notify_all();
    }
    void failed() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            failed_ = true;
        }
        changed_.notify_all();
    }

    // Cheap while the hasher keeps up: two loads, no lock.
    void wait_before_adding() {
        wait_until([this] { return ranges_added_ - ranges_emitted_.load(std::memory_order_relaxed) < window_ / 2; });
    }
    void wait_before_finishing() {
        wait_until([this] { return bytes_added_ - bytes_emitted_.load(std::memory_order_relaxed) <= final_bytes_; });
    }

private:
    // Returns once `light` holds, the hasher failed (its next call throws
    // that), or a whole slice passed without a digest: a hasher that hashes
    // small work on the calling thread, or one long chunk, is then left to
    // its own wait.
    template <class Light>
    void wait_until(Light light) {
        if (light()) return;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            const uint64_t before = ranges_emitted_.load(std::memory_order_relaxed);
            if (changed_.wait_for(lock, poll_interval, [&] { return failed_ || light(); })) return;
            if (ranges_emitted_.load(std::memory_order_relaxed) == before) return;
            lock.unlock();
            poll(poll_);
            lock.lock();
        }
    }

    static constexpr uint64_t window_ = LaneHasher::window_size;
    const uint64_t final_bytes_;
    const PollHook& poll_;
    uint64_t ranges_added_ = 0, bytes_added_ = 0;
    // Changed under the lock, so that a waiter cannot miss the notification;
    // read without it where a stale value only means waiting a little.
    std::atomic<uint64_t> ranges_emitted_{0}, bytes_emitted_{0};
    std::mutex mutex_;
    std::condition_variable changed_;
    bool failed_ = false;
};

}  // namespace

std::vector<ChunkResult> chunk_and_hash_file(const std::string& path, uint64_t min_chunk,
                                             uint64_t avg_chunk, uint64_t max_chunk,
                                             const FileAccess& files, const PollHook& poll) {
    require_existing(path);
    const ChunkSizes sizes{min_chunk, avg_chunk, max_chunk};
    check_chunk_sizes(sizes);
    regular_file_size(path);  // refuses what is not a regular file, with the filesystem's error
    const InputFile file = files.open(path);
    const uint64_t file_size = files.size(file);
    file.advise_sequential();

    // Worker threads search the file for candidate cuts; this thread walks
    // them, and a chunk is hashed as soon as the walk finds its end. The
    // hashers read the chunks again from the same open file (from the page
    // cache: that costs a small part of the hashing), so a file renamed over
    // the path meanwhile cannot mix into the result.
    std::vector<ChunkResult> chunks;
    const unsigned int hash_workers = worker_count(file_size / min_chunk + 1, 0);
    HashingProgress progress(hash_workers, poll);
    LaneHasher hasher(
        file, hash_workers, file_size / avg_chunk + 1,
        [&chunks, &progress](uint64_t, const ByteRange& chunk, const uint8_t digest[32]) {
            try {
                chunks.push_back({SHA256::toString(digest), chunk.length, chunk.offset});
            } catch (...) {
                progress.failed();
                throw;
            }
            progress.emitted(chunk.length);
        },
        [&progress](uint64_t, const ByteRange& chunk) {
            progress.failed();
            return truncated_read_message(chunk.offset);
        });
    uint64_t chunk_start = 0;
    const auto add_chunk_up_to = [&](uint64_t end) {
        progress.wait_before_adding();
        progress.added(end - chunk_start);
        hasher.add({chunk_start, end - chunk_start});
        chunk_start = end;
    };
    const ReadAt read = [&file](uint64_t offset, uint8_t* buffer, size_t count) {
        return file.read_at(offset, buffer, count);
    };
    const std::optional<uint64_t> truncated =
        scan_cut_points(read, file_size, sizes, default_search_plan(file_size), add_chunk_up_to, poll);
    if (truncated) throw std::runtime_error(truncated_read_message(*truncated));
    add_chunk_up_to(file_size);
    progress.wait_before_finishing();
    hasher.finish();
    return chunks;
}

}  // namespace vornak
