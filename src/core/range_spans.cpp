#include "range_spans.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "worker_group.hpp"

namespace vornak {

namespace {

constexpr uint64_t no_failure = UINT64_MAX;

class RangeSpans {
public:
    RangeSpans(const InputFile& file, const SpanLayout& layout, unsigned int workers, const SpanEncoder& encode,
               const SpanSink& sink, const Sha256Plan& plan)
        : file_(file),
          layout_(layout),
          workers_(static_cast<unsigned int>(std::clamp<uint64_t>(workers, 1, std::max<uint64_t>(layout.spans, 1)))),
          encode_(encode),
          sink_(sink),
          plan_(plan),
          // Every worker can hold a span while another one's waits to go out.
          slots_(workers_ + 2) {}

    // Stops the workers after the span in hand; the group then joins them.
    ~RangeSpans() { stop(); }

    // Hashes every range; returns the first that is not all there, if any.
    std::optional<uint64_t> run(const PollHook& poll_hook) {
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
        if (failed_ == no_failure) return std::nullopt;
        return failed_;
    }

private:
    struct Slot {
        std::vector<char> encoded;
        uint64_t first = 0;
        uint64_t count = 0;  // ranges hashed, up to the first one not all there
        uint64_t end = 0;    // first + the span's ranges
        bool done = false;
    };

    // A worker's own memory, reused from span to span.
    struct Scratch {
        explicit Scratch(const Sha256Plan& plan) : lanes(plan) {}
        std::unique_ptr<uint8_t[]> bytes;
        std::vector<Sha256Digest> digests;
        Sha256Lanes lanes;
    };

    void stop() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        progress_.notify_all();
    }

    // No span is left to take: all are taken, the call is stopping, or the
    // next one lies wholly past a range that failed.
    bool none_left() const { return stopping_ || next_ >= layout_.spans || next_first_ > failed_; }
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

    // Takes spans in order until none is left. Leaves active_ as it found it
    // when it throws, for the caller to see.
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
            const uint64_t index = next_++;
            const RangeSpan span = layout_.span(index);
            next_first_ = span.first + span.count;
            Slot& slot = slots_[index % slots_.size()];
            lock.unlock();
            const uint64_t failed = hash_span(span, scratch, slot);
            lock.lock();
            slot.done = true;
            const bool new_failure = failed < failed_;
            failed_ = std::min(failed_, failed);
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

    // Hashes the span's ranges and encodes their digests into its slot;
    // returns the first range not all there, or no_failure.
    uint64_t hash_span(const RangeSpan& span, Scratch& scratch, Slot& slot) {
        if (!scratch.bytes) {
            scratch.bytes = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(layout_.most_bytes));
            scratch.digests.resize(static_cast<size_t>(layout_.most_ranges));
        }
        const size_t wanted = static_cast<size_t>(span.bytes.length);
        const size_t got = wanted == 0 ? 0 : file_.read_available(span.bytes.offset, scratch.bytes.get(), wanted);
        const uint64_t held_end = span.bytes.offset + got;
        uint64_t whole = span.count;
        if (got < wanted) {
            whole = 0;
            while (whole < span.count) {
                const ByteRange range = layout_.range(span.first + whole);
                if (range.offset + range.length > held_end) break;
                ++whole;
            }
        }
        Sha256Lanes& lanes = scratch.lanes;
        for (uint64_t next = 0; next < whole || !lanes.empty();) {
            for (; next < whole && !lanes.full(); ++next) {
                const ByteRange range = layout_.range(span.first + next);
                lanes.start(scratch.bytes.get() + (range.offset - span.bytes.offset), range.length, next);
            }
            lanes.step([&scratch](uint64_t k, const uint8_t* digest) {
                std::memcpy(scratch.digests[k].data(), digest, 32);
            });
        }
        slot.encoded.clear();
        encode_(scratch.digests.data(), whole, slot.encoded);
        slot.first = span.first;
        slot.count = whole;
        slot.end = span.first + span.count;
        return whole == span.count ? no_failure : span.first + whole;
    }

    // Hands the finished spans at the head of the window to the sink, in
    // order, unless another thread is doing so. Stops at a span with a
    // failed range: the call fails there.
    void emit(std::unique_lock<std::mutex>& lock) {
        if (emitting_) return;
        emitting_ = true;
        while (!stopping_ && emitted_ < layout_.spans) {
            Slot& head = slots_[emitted_ % slots_.size()];
            if (!head.done || failed_ < head.end) break;
            lock.unlock();
            sink_(head.first, head.count, head.encoded);
            lock.lock();
            head.done = false;
            ++emitted_;
            progress_.notify_all();
        }
        emitting_ = false;
    }

    const InputFile& file_;
    const SpanLayout& layout_;
    const unsigned int workers_;
    const SpanEncoder& encode_;
    const SpanSink& sink_;
    const Sha256Plan& plan_;

    std::mutex mutex_;
    // Workers wait for room in the window, the caller for the workers' end.
    std::condition_variable progress_;
    // Guarded by mutex_.
    std::vector<Slot> slots_;  // span s in slot s % size, until emitted
    uint64_t next_ = 0;        // spans taken
    uint64_t next_first_ = 0;  // the first range of the next span
    uint64_t emitted_ = 0;     // spans handed to the sink
    uint64_t failed_ = no_failure;
    unsigned int active_ = 0;  // workers (the caller among them) still taking spans
    bool emitting_ = false;
    bool stopping_ = false;
    std::exception_ptr worker_error_;

    // Last member: joined before anything the workers use goes away.
    WorkerGroup threads_;
};

}  // namespace

std::optional<uint64_t> hash_range_spans(const InputFile& file, const SpanLayout& layout, unsigned int workers,
                                         const SpanEncoder& encode, const SpanSink& sink, const PollHook& poll_hook,
                                         const Sha256Plan& plan) {
    if (layout.spans == 0) return std::nullopt;
    RangeSpans spans(file, layout, workers, encode, sink, plan);
    return spans.run(poll_hook);
}

}  // namespace vornak
