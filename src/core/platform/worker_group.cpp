#include "platform/worker_group.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "platform/exception_state.hpp"

namespace vornak {

namespace {

// The address space a thread is given room for before it starts: its stack,
// its thread-local data and the buffers a job allocates (a few MiB at most).
constexpr uint64_t room_per_thread = 16 << 20;

// The bytes of address space this process has mapped, from /proc/self/statm
// (its first field, in pages); 0 when it cannot be read.
uint64_t mapped_bytes() {
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[64] = {};
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0) return 0;
    return std::strtoull(text, nullptr, 10) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// How many of `count` threads the address-space limit (RLIMIT_AS) leaves
// room for. A thread started without it fails its first allocations or its
// thread-local data, which glibc and the C++ runtime report only by ending
// the process; refused, its work goes to the others, and MemoryError comes
// from where it can be raised.
unsigned int threads_with_room(unsigned int count) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return count;
    const uint64_t mapped = mapped_bytes();
    if (mapped >= limit.rlim_cur) return 0;
    return static_cast<unsigned int>(std::min<uint64_t>(count, (limit.rlim_cur - mapped) / room_per_thread));
}

}  // namespace

// What a new thread runs, owned by the thread once it has started.
struct WorkerGroup::Start {
    WorkerGroup* group;
    std::function<void()> job;
    std::shared_ptr<std::atomic<Claim>> claim;
};

void* WorkerGroup::run(void* start) {
    const std::unique_ptr<Start> owned(static_cast<Start*>(start));
    Claim expected = Claim::pending;
    if (!owned->claim->compare_exchange_strong(expected, Claim::began)) return nullptr;  // withdrawn
    reserve_exception_state();
    try {
        owned->job();
    } catch (...) {
        const std::lock_guard<std::mutex> lock(owned->group->failure_mutex_);
        if (!owned->group->failure_) owned->group->failure_ = std::current_exception();
    }
    return nullptr;
}

unsigned int WorkerGroup::start(unsigned int count, const std::function<void()>& job) {
    unsigned int started = 0;
    count = threads_with_room(count);
    pthread_attr_t attributes;
    if (count == 0 || pthread_attr_init(&attributes) != 0) return 0;
    try {
        pthread_attr_setstacksize(&attributes, thread_stack_bytes);
        threads_.reserve(threads_.size() + count);
        for (; started < count; ++started) {
            auto claim = std::make_shared<std::atomic<Claim>>(Claim::pending);
            auto start = std::make_unique<Start>(Start{this, job, claim});
            pthread_t thread;
            // Refused (a process or memory limit): the threads that did start
            // share the work, and with none the calling thread does it all.
            if (pthread_create(&thread, &attributes, &WorkerGroup::run, start.get()) != 0) break;
            start.release();  // the thread's now
            threads_.push_back({thread, std::move(claim)});
        }
    } catch (const std::bad_alloc&) {
        // No memory for a thread's bookkeeping: as good as refused.
    }
    pthread_attr_destroy(&attributes);
    return started;
}

unsigned int WorkerGroup::withdraw_unstarted() noexcept {
    const auto withdrawn = std::remove_if(threads_.begin(), threads_.end(), [](const Thread& thread) {
        Claim expected = Claim::pending;
        if (!thread.claim->compare_exchange_strong(expected, Claim::withdrawn)) return false;
        pthread_detach(thread.id);  // it ends on its own, touching nothing of ours
        return true;
    });
    const auto count = static_cast<unsigned int>(threads_.end() - withdrawn);
    threads_.erase(withdrawn, threads_.end());
    return count;
}

void WorkerGroup::join() noexcept {
    withdraw_unstarted();
    for (const Thread& thread : threads_) pthread_join(thread.id, nullptr);
    threads_.clear();
}

}  // namespace vornak
