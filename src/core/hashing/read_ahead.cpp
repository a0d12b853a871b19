#include "hashing/read_ahead.hpp"

#include <algorithm>
#include <chrono>

#include "platform/tuning.hpp"

namespace vornak {

ReadAhead::ReadAhead(const InputFile& file, uint64_t size, size_t piece, size_t slots)
    : file(file),
      disk_ahead(file, size),
      piece(piece),
      slots(slots),
      buffer(std::make_unique_for_overwrite<uint8_t[]>(piece * (slots + 1))),
      slot(std::make_unique<Slot[]>(slots)) {
    helper.start(1, [this] { read_ahead(); });
}

ReadAhead::~ReadAhead() {
    stop.store(true, std::memory_order_release);
    // Lets a helper waiting for free slots see the change and leave.
    released.store(UINT64_MAX / 2, std::memory_order_seq_cst);
    released.notify_all();
    helper.join();
}

void ReadAhead::read_piece(uint64_t index, size_t place, size_t& length, std::exception_ptr& error) noexcept {
    try {
        length = file.read_at(index * piece, memory_of(place), piece);
        error = nullptr;
    } catch (...) {
        length = 0;
        error = std::current_exception();
    }
    if (error || length < piece) {
        // Nothing after a short piece is part of the file as read.
        uint64_t known = end.load(std::memory_order_relaxed);
        while (index + 1 < known && !end.compare_exchange_weak(known, index + 1, std::memory_order_release)) {
        }
    }
}

void ReadAhead::read_ahead() noexcept {
    running.store(true, std::memory_order_relaxed);
    while (!stopping()) {
        uint64_t index = claimed.load(std::memory_order_acquire);
        if (index >= end.load(std::memory_order_acquire)) return;
        if (index >= released.load(std::memory_order_seq_cst) + slots) {
            // The ring is full. Sleep until half of it is free again, so the
            // consumer wakes this thread once per half ring, not per piece.
            const uint64_t wanted = index - slots + std::max<size_t>(slots / 2, 1);
            // Store wake_at, then load released; next() stores released, then
            // loads wake_at. Both seq_cst: one of the two sees the other's
            // store, so either this thread sees the progress and does not
            // sleep, or the consumer sees the request and wakes it. No
            // wake-up is lost.
            wake_at.store(wanted, std::memory_order_seq_cst);
            for (uint64_t now = released.load(std::memory_order_seq_cst); now < wanted && !stopping();
                 now = released.load(std::memory_order_acquire)) {
                released.wait(now, std::memory_order_acquire);
            }
            wake_at.store(nobody_waits, std::memory_order_relaxed);
            continue;
        }
        if (!claimed.compare_exchange_strong(index, index + 1, std::memory_order_acq_rel)) continue;
        Slot& s = slot[index % slots];
        // Telling the kernel allocates the page cache for the bytes told and
        // queues their reads, which the consumer's hashing should not wait for.
        disk_ahead.reading(index * piece);
        read_piece(index, index % slots, s.length, s.error);
        s.ready.store(index + 1, std::memory_order_release);
    }
}

bool ReadAhead::wait_briefly_for(const Slot& s, uint64_t index) const {
    // The helper, once running, stays ahead (it copies several times faster
    // than the consumer hashes), so a piece still in flight mostly means a
    // helper descheduled in the middle of it: not worth waiting long for.
    const auto until = std::chrono::steady_clock::now() + tuning::read_ahead_patience;
    do {
        if (s.ready.load(std::memory_order_acquire) == index + 1) return true;
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

std::span<const uint8_t> ReadAhead::next() {
    if (consumed > 0) {
        released.store(consumed, std::memory_order_seq_cst);
        if (consumed >= wake_at.load(std::memory_order_seq_cst)) released.notify_one();
    }
    const uint64_t index = consumed++;
    Slot& s = slot[index % slots];
    bool ready = s.ready.load(std::memory_order_acquire) == index + 1;
    if (!ready) {
        uint64_t unclaimed = index;
        // Unless the helper has not got this far, it is copying the piece
        // now or was stopped while at it.
        if (!claimed.compare_exchange_strong(unclaimed, index + 1, std::memory_order_acq_rel))
            ready = wait_briefly_for(s, index);
    }
    if (ready) {
        // The helper is done with this place: it copies in order, and its
        // next piece here waits until this one is released.
        misses = 0;
        if (s.error) std::rethrow_exception(s.error);
        return {memory_of(index % slots), s.length};
    }
    // Read here, into the consumer's own buffer: the ring stays the helper's
    // to write, and this buffer stays in cache when the helper does not run.
    // Until the helper runs, a miss says nothing about it: a new thread took
    // 0.4-3 ms to start on virtual machines, 3-20 pieces at the SHA
    // extensions' rate, and counting those let it go before it began. Nor
    // does a miss on a file that comes from the disk: the helper then spends
    // its time waiting on the disk and telling it what comes next, not
    // competing for a core, and a consumer left alone would wait on every read.
    // Once it runs, a helper that gets no core for tuning::read_ahead_misses
    // pieces in a row (about 2.5 ms of hashing with SHA extensions) only
    // competes for the cores and the cache with this thread, which then reads
    // on at the speed of reading alone. Shorter stalls are common on virtual
    // machines, where a vCPU is descheduled for a millisecond or two, and a
    // helper let go for one of them left the rest of a 1 GiB file without
    // read-ahead.
    if (running.load(std::memory_order_relaxed) && !file.uncached() && ++misses == tuning::read_ahead_misses)
        stop.store(true, std::memory_order_release);
    // Where the helper does not run (yet, or any more), this thread keeps
    // the disk ahead.
    if (!running.load(std::memory_order_relaxed) || stopping()) disk_ahead.reading(index * piece);
    read_piece(index, slots, spare_length, spare_error);
    if (spare_error) std::rethrow_exception(spare_error);
    return {memory_of(slots), spare_length};
}

}  // namespace vornak
