#pragma once
// The one place the module starts threads. A group runs a job on helper
// threads beside the calling thread for the length of one call; every
// parallel engine takes its threads from a group of its own.
//
// Threads the system refuses (a process or memory limit) are simply not
// there: start() says how many run, and the engines' jobs are written so
// that the calling thread, working alongside, finishes whatever the helpers
// do not take. A thread the scheduler has not yet run is as good as refused
// once the caller has done the work: withdraw_unstarted() takes back the
// jobs no thread has begun, and join() does so first, so a call never waits
// for a thread to be given a CPU only to find nothing left to do (on a
// busy or oversubscribed machine that takes a scheduler tick, milliseconds).
// The group reserves each thread's exception state before the job runs,
// keeps the first exception a job lets escape, and joins every thread that
// began its job on every exit path: in join(), or at the latest when it
// goes away.
// An engine tells its jobs to stop before the group joins them; a group
// declared as an engine's last member is destroyed first, after the
// engine's own destructor has told them.
//
// Each thread gets a stack of thread_stack_bytes, not the process's default
// (often 8 MiB): the jobs keep their buffers on the heap, and under an
// address-space limit (RLIMIT_AS) two dozen default stacks take what the
// buffers need. Out of memory then comes as many threads failing their
// allocations at once, more exceptions in flight than the C++ runtime's
// emergency reserve holds (a few hundred bytes in libc++), which ends the
// process instead of raising MemoryError.

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace vornak {

class WorkerGroup {
public:
    // Ample for the jobs' frames (the SHA-256 and gear kernels, the lane
    // bookkeeping), sanitizers' larger frames included.
    static constexpr size_t thread_stack_bytes = 512 * 1024;

    WorkerGroup() = default;
    WorkerGroup(const WorkerGroup&) = delete;
    WorkerGroup& operator=(const WorkerGroup&) = delete;
    ~WorkerGroup() { join(); }

    // Starts up to `count` more threads, each running `job` once; returns how
    // many started (fewer where the system refuses them, none at worst).
    unsigned int start(unsigned int count, const std::function<void()>& job);

    // Threads started and not yet joined or withdrawn.
    unsigned int running() const { return static_cast<unsigned int>(threads_.size()); }

    // Takes back the job of every thread that has not begun it: such a
    // thread, when it runs, ends at once without touching the job or the
    // group. Returns how many were withdrawn; the caller does their part.
    unsigned int withdraw_unstarted() noexcept;

    // Withdraws the threads that have not begun and waits for the others.
    void join() noexcept;

    // After join(): the first exception a job let escape, if any.
    std::exception_ptr failure() const { return failure_; }

private:
    // Whether a thread has begun its job, or may no longer: the one who
    // changes it from `pending` first decides. Shared with the thread, which
    // outlives the group once withdrawn.
    enum class Claim { pending, began, withdrawn };
    struct Thread {
        pthread_t id;
        std::shared_ptr<std::atomic<Claim>> claim;
    };
    struct Start;
    static void* run(void* start);

    std::vector<Thread> threads_;
    std::mutex failure_mutex_;
    std::exception_ptr failure_;
};

}  // namespace vornak
