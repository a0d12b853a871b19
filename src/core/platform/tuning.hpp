#pragma once
// The sizes and thresholds the benchmarks set, in one table. Each names the
// benchmark that moves when it changes; docs/performance.md has the figures.
// Sizes that bound memory or define results (the poll interval, the safetensors
// limits, the tree's leaf rules) are not tuning and stay with their code.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vornak::tuning {

// --- Pieces: read into a buffer and hashed or searched while still in the
// core's L2 cache; larger pieces spill it, smaller ones pay more per read.
// bench/size_sweep.py (hash_file, 8 MiB-1 GiB) and bench/chunk_bench.py.
inline constexpr size_t cached_piece = 256 * 1024;
// hash_file without a read-ahead thread: the buffer is reused sooner.
// bench/size_sweep.py, 64 KiB-2 MiB.
inline constexpr size_t sequential_piece = 128 * 1024;
// A worker's read buffer, shared by its lanes. bench/layout_bench.py.
inline constexpr size_t worker_buffer = 1024 * 1024;
// The least a lane reads at a time, however many share a worker.
// bench/layout_bench.py (20,000 x 4 KiB tensors).
inline constexpr size_t least_lane_piece = 16 * 1024;

// --- hash_file's read-ahead thread. bench/size_sweep.py (hash_file).
// From this size up the thread pays for its start and join.
inline constexpr uint64_t read_ahead_from = 3 << 20;
// Pieces in the read-ahead ring.
inline constexpr size_t read_ahead_slots = 8;
// How long the hashing thread waits for a piece the helper is copying before
// it copies the piece itself.
inline constexpr std::chrono::microseconds read_ahead_patience{10};
// Pieces in a row the hashing thread read itself before it lets the helper go
// (warm files only: a virtual CPU descheduled for a millisecond or two must
// not cost the rest of a large file its read-ahead).
inline constexpr unsigned int read_ahead_misses = 16;

// --- Files not in the page cache. bench/cold_bench.py.
// Bytes told to the kernel ahead of a reader.
inline constexpr uint64_t disk_ahead = 32 << 20;
// Reads from this size up ask the page cache first whether it holds them.
inline constexpr size_t asks_cache_from = 64 * 1024;

// --- The range hasher. bench/layout_bench.py and bench/leaf_sweep.py.
// Work per worker below which a thread costs more than it saves, at the
// nominal rate of the SHA extensions (about 0.7 ms).
inline constexpr uint64_t bytes_per_worker = 1024 * 1024;
inline constexpr double bytes_per_worker_rate = 1560e6;
// Queued bytes from which threads start before the caller has added all it
// expects, once early_start_after has passed.
inline constexpr uint64_t early_start_bytes = 16 << 20;
inline constexpr std::chrono::milliseconds early_start_after{5};
// Ranges shorter than this never run alone. bench/layout_bench.py.
inline constexpr uint64_t min_alone_bytes = 4 << 20;
// Ranges this short are hashed in spans, a span's bytes read at once; a
// span holds one range for every lane of the widest kernel. bench/leaf_sweep.py.
inline constexpr uint64_t longest_span_range = 64 * 1024;
inline constexpr uint64_t span_bytes = 1 << 20;

// --- The chunker. bench/chunk_bench.py and bench/size_sweep.py.
// Search segments of a streamed file: enough for every core on a large file,
// few enough that handing them out costs nothing.
inline constexpr uint64_t search_segment = 4 << 20;
// Segments of a file whose chunks are hashed in place: within the memory
// bound on any core count with the window each worker keeps.
inline constexpr uint64_t in_place_segment = 2 << 20;
// Room before an in-place segment for the chunk that crosses into it.
inline constexpr uint64_t in_place_front_room = 256 * 1024;
// The largest file read whole into memory (with one chunk possibly holding
// most of it).
inline constexpr uint64_t in_memory_limit = 16 << 20;
// Segments of the search over a file in memory, after which the walk tells
// the prefix hasher how far chunks reach; shorter for chunks hashed in place.
inline constexpr uint64_t in_memory_segment = 1 << 20;
inline constexpr uint64_t in_memory_short_chunk_segment = 128 * 1024;
// Searched bytes from which a file in memory has its chunks hashed on a
// thread of their own during the search (less for chunks hashed in place).
inline constexpr uint64_t prefix_thread_from = 1 << 20;
inline constexpr uint64_t prefix_thread_from_short_chunks = 512 * 1024;
// How far the prefix thread hashes between looks at the search's progress.
inline constexpr uint64_t prefix_thread_step = 256 * 1024;
// How long the walk waits for a worker to take the segment it has reached
// before it searches that segment itself: a worker starts in well under this
// on a quiet machine (and searching beside the workers then only slows them),
// while one the scheduler has put behind a busy CPU waits a tick (4 ms).
// bench/chunk_bench.py, and the busy-CPU runs in docs/performance.md.
inline constexpr std::chrono::microseconds worker_take_patience{250};

}  // namespace vornak::tuning
