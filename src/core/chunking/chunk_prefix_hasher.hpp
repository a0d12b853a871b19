#pragma once
// Hashes the chunks of a file that is being read into memory, one after
// another in file order, as far as their bytes are known to belong to them.
// A chunk's SHA-256 is one serial chain; hashing it while the search for its
// end goes on means a long chunk no longer waits for the search to pass it,
// and bytes are hashed while the read has just brought them into the cache.
//
// The caller tells what it learns, in file order: which bytes are in memory,
// how far the chunk in progress surely reaches, and where each chunk ends.
// The hashing runs on a thread of its own, or (where no thread is worth
// starting, or none can start) on the caller's, each time it calls
// hash_known().

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/call_poll.hpp"
#include "platform/worker_group.hpp"
#include "sha256/sha256.hpp"
#include "sha256/sha256_lanes.hpp"

namespace vornak {

class ChunkPrefixHasher {
public:
    // `bytes` (which must outlive the hasher) receives the file; every chunk
    // but the last is at least `min_chunk` long. With `own_thread` a thread
    // is started, unless the system refuses it.
    ChunkPrefixHasher(const uint8_t* bytes, uint64_t min_chunk, bool own_thread);
    // Stops the thread after the bytes in hand and joins it.
    ~ChunkPrefixHasher();

    ChunkPrefixHasher(const ChunkPrefixHasher&) = delete;
    ChunkPrefixHasher& operator=(const ChunkPrefixHasher&) = delete;

    bool threaded() const { return threaded_; }

    // Bytes [0, end) are in memory.
    void held(uint64_t end);
    // No chunk ends after the last cut() and before `position`.
    void clear_to(uint64_t position);
    // The chunk in progress ends at `end`, where the next one begins.
    void cut(uint64_t end);

    // On the caller's thread (when not threaded): hashes what is known.
    void hash_known();

    // After the last chunk's cut(): this hasher takes no further chunk but
    // finishes the one in hand (when not threaded, before returning).
    // Returns how many chunks it hashes; the caller hashes the others.
    size_t stop_taking();
    // After stop_taking(): once its chunks are hashed, the thread runs
    // `then` (helping with the others); without a thread, nothing runs.
    void then(std::function<void()> then);
    // Waits for the chunks this hasher hashes (and `then`), polling, and
    // returns their digests in order. Rethrows a failure of the thread. A
    // thread that has not yet run is withdrawn (so `then` never runs) and
    // its chunks hashed here, from the bytes held; the hasher is then no
    // longer threaded().
    std::vector<Sha256Digest> finish(const PollHook& poll);

private:
    // Under the lock: tells the hashing side.
    template <class Change>
    void tell(Change change);
    // Under the lock: whether the hashing side may go on: then the end of
    // the bytes the chunk in progress may hash now, and whether that is the
    // chunk's end.
    bool has_work(uint64_t& limit, bool& chunk_ends) const;
    // Hashes up to `limit`, at most `step` bytes, with the lock released
    // meanwhile; on reaching the chunk's end, files its digest.
    void advance(uint64_t limit, bool chunk_ends, uint64_t step, std::unique_lock<std::mutex>& lock);
    void run();

    const uint8_t* const bytes_;
    const uint64_t min_chunk_;

    // Known to the caller and the hashing; under the mutex.
    std::mutex mutex_;
    // The thread waits for news, the caller (never at the same time as it
    // tells any) for the thread's end.
    std::condition_variable changed_;
    uint64_t held_ = 0;
    uint64_t clear_ = 0;
    std::vector<uint64_t> ends_;
    size_t keep_;  // chunks it may hash: all, until stop_taking()
    std::vector<Sha256Digest> digests_;
    bool stopping_ = false;
    std::optional<std::function<void()>> then_;  // given: the thread runs it, then leaves
    bool done_ = false;  // the thread has left
    std::exception_ptr failure_;

    // The hashing side's own: the chunk in progress.
    uint64_t chunk_start_ = 0;
    uint64_t position_ = 0;
    SHA256 engine_;

    bool threaded_ = false;
    // Last member: started once everything it uses exists.
    WorkerGroup thread_;
};

}  // namespace vornak
