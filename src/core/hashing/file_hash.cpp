#include "hashing/file_hash.hpp"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "hashing/read_ahead.hpp"
#include "platform/tuning.hpp"

namespace vornak {

namespace {

// A helper thread reads ahead while this thread hashes from
// tuning::read_ahead_from up. What it hides is the copy from the page cache,
// which grows with the file; what it costs is about fixed: starting and
// joining it, and on virtual machines a start a few milliseconds late, which
// the hashing does not wait for but the join does.
// The ring of tuning::read_ahead_slots pieces: the helper is woken once per
// half ring, and the ring is reused from call to call by the allocator
// instead of faulted in afresh.
// Smallest buffer: a file that grows after its size was taken is still read
// in reasonable steps.
constexpr size_t least_piece = 4096;

size_t piece_for(uint64_t size, size_t most) { return size_t(std::clamp<uint64_t>(size, least_piece, most)); }

// Feeds `range` to the engine, read piece by piece on the calling thread
// into one buffer of `piece` bytes; stops early where the file ends.
uint64_t hash_pieces(const InputFile& file, ByteRange range, size_t piece, SHA256& engine, const PollHook& poll_hook) {
    if (range.length == 0) return 0;
    const auto buffer = std::make_unique_for_overwrite<uint8_t[]>(piece);
    uint64_t done = 0;
    while (done < range.length) {
        const size_t wanted = size_t(std::min<uint64_t>(piece, range.length - done));
        // read_at falls short only at end of file.
        const size_t n = file.read_at(range.offset + done, buffer.get(), wanted);
        engine.update(buffer.get(), n);
        done += n;
        if (n < wanted || done == range.length) break;
        poll(poll_hook);
    }
    return done;
}

}  // namespace

std::string hash_file_sequential(const std::string& path, const FileAccess& files, const PollHook& poll_hook) {
    require_existing(path);
    InputFile file = files.open(path);
    // Directories, FIFOs, sockets and devices open but have no content to
    // identify: a directory fails on read, a FIFO reads as empty or blocks.
    if (!file.is_regular_file()) throw std::runtime_error("Not a regular file: " + path);
    return hash_open_file(file, poll_hook);
}

std::string hash_open_file(const InputFile& file, const PollHook& poll_hook) {
    // The size only chooses the route and the buffers: the content is read to
    // its end, whatever that has become since.
    const uint64_t size = file.size();
    SHA256 engine;
    if (size < tuning::read_ahead_from) {
        // To the end of the file, whatever it has become.
        hash_pieces(file, {0, UINT64_MAX}, piece_for(size, tuning::sequential_piece), engine, poll_hook);
        return engine.hexdigest();
    }
    file.advise_sequential();
    ReadAhead pieces(file, size, tuning::cached_piece, tuning::read_ahead_slots);
    for (;;) {
        const std::span<const uint8_t> next = pieces.next();
        engine.update(next.data(), next.size());
        if (next.size() < tuning::cached_piece) break;
        poll(poll_hook);
    }
    return engine.hexdigest();
}

uint64_t hash_range_on_this_thread(const InputFile& file, ByteRange range, SHA256& engine, const PollHook& poll_hook) {
    return hash_pieces(file, range, piece_for(range.length, tuning::sequential_piece), engine, poll_hook);
}

std::string hash_bytes(std::string_view data) {
    return SHA256::hash_bytes(reinterpret_cast<const uint8_t*>(data.data()), data.size());
}

}  // namespace vornak
