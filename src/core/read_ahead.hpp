#pragma once
// A file delivered front to back in fixed-size pieces, read ahead by a helper
// thread into a ring of buffers so that the consumer's own work overlaps the
// copying. The consumer never waits for the helper to get round to a piece:
// a piece the helper has not yet claimed the consumer reads itself, so a
// helper that is descheduled, slow or never scheduled costs at most the copy
// it would have hidden.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <thread>

#include "file_access.hpp"

namespace vornak {

class ReadAhead {
public:
    // A ring of `slots` pieces of `piece` bytes each. Throws std::system_error
    // when the helper thread cannot start.
    ReadAhead(const InputFile& file, size_t piece, size_t slots);
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;
    // Stops the helper and joins it; a read in flight completes first.
    ~ReadAhead();

    // The next piece of the file, valid until the next call. Shorter than
    // `piece` only at the end of the file (and empty past it). A read error
    // is thrown here, in file order, as InputFile::read_at throws it.
    std::span<const uint8_t> next();

private:
    struct Slot {
        std::atomic<uint64_t> ready{0};  // index + 1 of the piece held, once complete
        size_t length = 0;
        std::exception_ptr error;
    };
    static constexpr uint64_t nobody_waits = UINT64_MAX;

    void read_into_slot(uint64_t index) noexcept;
    void read_ahead() noexcept;
    bool stopping() const { return stop.load(std::memory_order_acquire); }

    const InputFile& file;
    const size_t piece;
    const size_t slots;
    std::unique_ptr<uint8_t[]> buffer;
    std::unique_ptr<Slot[]> slot;
    std::atomic<uint64_t> claimed{0};    // pieces handed out to a reader, either thread
    std::atomic<uint64_t> released{0};   // pieces the consumer is done with
    std::atomic<uint64_t> wake_at{nobody_waits};  // `released` at which the helper wants waking
    std::atomic<uint64_t> end{UINT64_MAX};        // pieces worth reading: none past a short one
    std::atomic<bool> stop{false};
    uint64_t consumed = 0;  // consumer side: pieces taken by next()
    // Last member: started once everything it uses exists.
    std::thread helper;
};

}  // namespace vornak
