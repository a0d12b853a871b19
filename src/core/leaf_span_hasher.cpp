#include "leaf_span_hasher.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "worker_group.hpp"
#include "memory_range_hash.hpp"
#include "sha256.hpp"

namespace vornak {

namespace {

// A span's bytes: small enough to stay in the core's L2 cache from the read
// to the hash.
constexpr uint64_t span_bytes = 1 << 20;
// Bounds a span's digests and hex text (1 MiB) however short the leaves.
constexpr uint64_t most_span_leaves = 16384;
constexpr uint64_t hex_length = 64;
constexpr uint64_t no_failure = UINT64_MAX;

class LeafSpans {
public:
    LeafSpans(const InputFile& file, uint64_t file_size, uint64_t leaf_size, unsigned int workers,
              const LeafHexSink& sink, const Sha256Plan& plan)
        : file_(file),
          file_size_(file_size),
          leaf_(leaf_size),
          leaf_count_(file_size / leaf_size + (file_size % leaf_size != 0)),
          span_leaves_(std::clamp<uint64_t>(span_bytes / leaf_size, plan.widest.lanes, most_span_leaves)),
          span_count_(leaf_count_ / span_leaves_ + (leaf_count_ % span_leaves_ != 0)),
          workers_(static_cast<unsigned int>(std::clamp<uint64_t>(workers, 1, std::max<uint64_t>(span_count_, 1)))),
          sink_(sink),
          plan_(plan),
          // Every worker can hold a span while another one's waits to go out.
          slots_(workers_ + 2) {}

    // Stops the workers after the span in hand; the group then joins them.
    ~LeafSpans() { stop(); }

    // Hashes every leaf; returns the first leaf that is not all there, if any.
    uint64_t run(const PollHook& poll_hook) {
        {
            // Counted before they start, as each one leaves by counting down;
            // the ones that do not start are taken off again.
            const std::lock_guard<std::mutex> lock(mutex_);
            active_ = workers_;
        }
        const unsigned int helpers = workers_ - 1;
        const unsigned int started = threads_.start(helpers, [this] { work_on_thread(); });
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            active_ -= helpers - started;
        }
        work(poll_hook);
        std::unique_lock<std::mutex> lock(mutex_);
        wait_polling(progress_, lock, [this] { return active_ == 0; }, poll_hook);
        if (worker_error_) std::rethrow_exception(worker_error_);
        return failed_leaf_;
    }

private:
    struct Slot {
        std::vector<char> hex;
        uint64_t leaves = 0;
        bool done = false;
    };

    // A worker's own memory, reused from span to span.
    struct Scratch {
        explicit Scratch(const Sha256Plan& plan) : lanes(plan) {}
        std::unique_ptr<uint8_t[]> bytes;
        std::vector<Sha256Digest> digests;
        MemoryLanes lanes;
    };

    void stop() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        progress_.notify_all();
    }

    // No span is left to take: all are taken, the call is stopping, or the
    // next one lies wholly past a leaf that failed.
    bool none_left() const {
        return stopping_ || next_ >= span_count_ || (failed_leaf_ != no_failure && next_ * span_leaves_ > failed_leaf_);
    }
    bool can_take() const { return next_ < emitted_ + slots_.size(); }

    void work_on_thread() {
        try {
            work({});
        } catch (...) {
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                if (!worker_error_) worker_error_ = std::current_exception();
                stopping_ = true;
                --active_;
            }
            progress_.notify_all();
        }
    }

    // Takes spans in file order until none is left. Leaves active_ as it
    // found it when it throws, for the caller to see.
    void work(const PollHook& poll_hook) {
        Scratch scratch(plan_);
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            const auto ready = [this] { return none_left() || can_take(); };
            if (poll_hook) {
                wait_polling(progress_, lock, ready, poll_hook);
            } else {
                progress_.wait(lock, ready);
            }
            if (none_left()) break;
            const uint64_t span = next_++;
            Slot& slot = slots_[span % slots_.size()];
            lock.unlock();
            const uint64_t failed = hash_span(span, scratch, slot);
            lock.lock();
            slot.done = true;
            const bool new_failure = failed < failed_leaf_;
            failed_leaf_ = std::min(failed_leaf_, failed);
            emit(lock);
            // Workers waiting for room in the window may now have nothing left to take.
            if (new_failure) progress_.notify_all();
            if (poll_hook) {
                lock.unlock();
                poll(poll_hook);
                lock.lock();
            }
        }
        --active_;
        lock.unlock();
        progress_.notify_all();
    }

    // Hashes the span's leaves into its slot; returns the first leaf not all
    // there, or no_failure.
    uint64_t hash_span(uint64_t span, Scratch& scratch, Slot& slot) {
        const uint64_t first = span * span_leaves_;
        const uint64_t count = std::min(span_leaves_, leaf_count_ - first);
        const uint64_t offset = first * leaf_;
        const size_t bytes = static_cast<size_t>(std::min(count * leaf_, file_size_ - offset));
        if (!scratch.bytes) {
            // Sized to the file where it is less than a span.
            scratch.bytes = std::make_unique_for_overwrite<uint8_t[]>(
                static_cast<size_t>(std::min(span_leaves_ * leaf_, file_size_)));
            scratch.digests.resize(static_cast<size_t>(span_leaves_));
        }
        const size_t got = file_.read_available(offset, scratch.bytes.get(), bytes);
        const uint64_t whole = got == bytes ? count : got / leaf_;
        hash_in_lanes(
            scratch.lanes, static_cast<size_t>(whole),
            [&](size_t k) {
                const uint64_t start = k * leaf_;
                return LaneMessage{scratch.bytes.get() + start, std::min<uint64_t>(leaf_, bytes - start),
                                   &scratch.digests[k]};
            },
            {});
        slot.hex.resize(static_cast<size_t>(span_leaves_ * hex_length));
        for (uint64_t k = 0; k < whole; ++k) SHA256::write_hex(scratch.digests[k].data(), &slot.hex[k * hex_length]);
        slot.leaves = whole;
        return whole == count ? no_failure : first + whole;
    }

    // Hands the finished spans at the head of the window to the sink, in
    // order, unless another thread is doing so. Stops at a span with a
    // failed leaf: the call fails there.
    void emit(std::unique_lock<std::mutex>& lock) {
        if (emitting_) return;
        emitting_ = true;
        while (!stopping_ && emitted_ < span_count_) {
            Slot& head = slots_[emitted_ % slots_.size()];
            if (!head.done || failed_leaf_ < (emitted_ + 1) * span_leaves_) break;
            lock.unlock();
            sink_(head.hex.data(), head.leaves);
            lock.lock();
            head.done = false;
            ++emitted_;
            progress_.notify_all();
        }
        emitting_ = false;
    }

    const InputFile& file_;
    const uint64_t file_size_;
    const uint64_t leaf_;
    const uint64_t leaf_count_;
    const uint64_t span_leaves_;
    const uint64_t span_count_;
    const unsigned int workers_;
    const LeafHexSink& sink_;
    const Sha256Plan& plan_;

    std::mutex mutex_;
    // Workers wait for room in the window, the caller for the workers' end.
    std::condition_variable progress_;
    // Guarded by mutex_.
    std::vector<Slot> slots_;  // span s in slot s % size, until emitted
    uint64_t next_ = 0;        // spans taken
    uint64_t emitted_ = 0;     // spans handed to the sink
    uint64_t failed_leaf_ = no_failure;
    unsigned int active_ = 0;  // workers (the caller among them) still taking spans
    bool emitting_ = false;
    bool stopping_ = false;
    std::exception_ptr worker_error_;

    // Last member: joined before anything the workers use goes away.
    WorkerGroup threads_;
};

}  // namespace

void hash_leaves_in_spans(const InputFile& file, uint64_t file_size, uint64_t leaf_size, unsigned int workers,
                          const LeafHexSink& sink, const LeafFailure& failure, const PollHook& poll_hook,
                          const Sha256Plan& plan) {
    if (file_size == 0) return;
    LeafSpans spans(file, file_size, leaf_size, workers, sink, plan);
    const uint64_t failed_leaf = spans.run(poll_hook);
    if (failed_leaf != no_failure) throw std::runtime_error(failure(failed_leaf * leaf_size));
}

}  // namespace vornak
