#include "read_ahead.hpp"

#include <algorithm>

#include "exception_state.hpp"

namespace vornak {

ReadAhead::ReadAhead(const InputFile& file, size_t piece, size_t slots)
    : file(file),
      piece(piece),
      slots(slots),
      buffer(std::make_unique_for_overwrite<uint8_t[]>(piece * slots)),
      slot(std::make_unique<Slot[]>(slots)) {
    helper = std::thread(&ReadAhead::read_ahead, this);
}

ReadAhead::~ReadAhead() {
    stop.store(true, std::memory_order_release);
    // Lets a helper waiting for free slots see the change and leave.
    released.store(UINT64_MAX / 2, std::memory_order_seq_cst);
    released.notify_all();
    helper.join();
}

void ReadAhead::read_into_slot(uint64_t index) noexcept {
    Slot& s = slot[index % slots];
    uint8_t* into = buffer.get() + (index % slots) * piece;
    try {
        s.length = file.read_at(index * piece, into, piece);
        s.error = nullptr;
    } catch (...) {
        s.length = 0;
        s.error = std::current_exception();
    }
    if (s.error || s.length < piece) {
        // Nothing after a short piece is part of the file as read.
        uint64_t known = end.load(std::memory_order_relaxed);
        while (index + 1 < known && !end.compare_exchange_weak(known, index + 1, std::memory_order_release)) {
        }
    }
    s.ready.store(index + 1, std::memory_order_release);
    s.ready.notify_one();
}

void ReadAhead::read_ahead() noexcept {
    reserve_exception_state();
    while (!stopping()) {
        uint64_t index = claimed.load(std::memory_order_acquire);
        if (index >= end.load(std::memory_order_acquire)) return;
        if (index >= released.load(std::memory_order_seq_cst) + slots) {
            // The ring is full. Sleep until half of it is free again, so the
            // consumer wakes this thread once per half ring, not per piece.
            const uint64_t wanted = index - slots + std::max<size_t>(slots / 2, 1);
            wake_at.store(wanted, std::memory_order_seq_cst);
            for (uint64_t now = released.load(std::memory_order_seq_cst); now < wanted && !stopping();
                 now = released.load(std::memory_order_acquire)) {
                released.wait(now, std::memory_order_acquire);
            }
            wake_at.store(nobody_waits, std::memory_order_relaxed);
            continue;
        }
        if (claimed.compare_exchange_strong(index, index + 1, std::memory_order_acq_rel)) read_into_slot(index);
    }
}

std::span<const uint8_t> ReadAhead::next() {
    if (consumed > 0) {
        released.store(consumed, std::memory_order_seq_cst);
        if (consumed >= wake_at.load(std::memory_order_seq_cst)) released.notify_one();
    }
    const uint64_t index = consumed;
    Slot& s = slot[index % slots];
    if (s.ready.load(std::memory_order_acquire) != index + 1) {
        uint64_t unclaimed = index;
        if (claimed.compare_exchange_strong(unclaimed, index + 1, std::memory_order_acq_rel)) {
            // The helper has not got this far: reading it here beats waiting.
            read_into_slot(index);
        } else {
            // The helper is copying it now.
            for (uint64_t seen = s.ready.load(std::memory_order_acquire); seen != index + 1;
                 seen = s.ready.load(std::memory_order_acquire)) {
                s.ready.wait(seen, std::memory_order_acquire);
            }
        }
    }
    ++consumed;
    if (s.error) std::rethrow_exception(s.error);
    return {buffer.get() + (index % slots) * piece, s.length};
}

}  // namespace vornak
