#pragma once
// A file delivered front to back in fixed-size pieces, read ahead by a helper
// thread into a ring of buffers so that the consumer's own work overlaps the
// copying. The consumer never waits on the helper for more than a moment: a
// piece the helper has not claimed yet, or has been stopped in the middle of
// (descheduled, with other load on the machine), the consumer reads itself,
// so a helper that falls behind costs at most the copy it would have hidden;
// one that keeps falling behind is let go.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <span>

#include "platform/file_access.hpp"
#include "platform/worker_group.hpp"

namespace vornak {

class ReadAhead {
public:
    // A ring of `slots` pieces of `piece` bytes each, over a file of `size`
    // bytes (as queried: it reads on to the end, whatever that has become).
    // Where the helper thread cannot start, next() reads every piece itself.
    ReadAhead(const InputFile& file, uint64_t size, size_t piece, size_t slots);
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;
    // Stops the helper and joins it; a read in flight completes first.
    ~ReadAhead();

    // The next piece of the file, valid until the next call. Shorter than
    // `piece` only at the end of the file, after which there is nothing to
    // ask for. A read error is thrown here, in file order, as
    // InputFile::read_at throws it.
    std::span<const uint8_t> next();

private:
    // One piece of the ring, written by the helper alone.
    struct Slot {
        std::atomic<uint64_t> ready{0};  // index + 1 of the piece last completed here
        size_t length = 0;
        std::exception_ptr error;
    };
    static constexpr uint64_t nobody_waits = UINT64_MAX;

    uint8_t* memory_of(size_t place) const { return buffer.get() + place * piece; }
    // Reads piece `index` into the memory of `place`: its length, or the error.
    void read_piece(uint64_t index, size_t place, size_t& length, std::exception_ptr& error) noexcept;
    bool wait_briefly_for(const Slot& s, uint64_t index) const;
    void read_ahead() noexcept;
    bool stopping() const { return stop.load(std::memory_order_acquire); }

    const InputFile& file;
    ReadWindow disk_ahead;  // the helper keeps the disk reading in front of both threads
    const size_t piece;
    const size_t slots;
    // `slots` pieces of the ring, then one for the pieces the consumer reads.
    std::unique_ptr<uint8_t[]> buffer;
    std::unique_ptr<Slot[]> slot;
    std::atomic<uint64_t> claimed{0};    // pieces handed out to a reader, either thread
    std::atomic<uint64_t> released{0};   // pieces the consumer is done with
    std::atomic<uint64_t> wake_at{nobody_waits};  // `released` at which the helper wants waking
    std::atomic<uint64_t> end{UINT64_MAX};        // pieces worth reading: none past a short one
    std::atomic<bool> stop{false};
    std::atomic<bool> running{false};  // the helper has begun
    // Consumer side.
    uint64_t consumed = 0;    // pieces taken by next()
    unsigned int misses = 0;  // pieces in a row the helper had not read in time
    size_t spare_length = 0;
    std::exception_ptr spare_error;
    // Last member: started once everything it uses exists.
    WorkerGroup helper;
};

}  // namespace vornak
