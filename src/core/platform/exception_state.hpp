#pragma once
// The first exception a thread throws needs the C++ runtime's per-thread
// exception state. In a library loaded into a running process (a Python
// extension module), that state is thread-local storage which glibc allocates
// on first use, and a failed allocation there aborts the process instead of
// failing the throw. Touching it when a thread starts, while memory is still
// there, lets a later out-of-memory error be thrown and caught like any other.
// Every thread that may throw does so: the module's worker threads as they
// start, and each Python thread as it enters any function of the module
// (Python threads other than the importing one call in too, at any time).

#include <exception>

namespace vornak {

inline void reserve_exception_state() noexcept {
    // The query is declared pure; the volatile store keeps the call.
    volatile int uncaught = std::uncaught_exceptions();
    (void)uncaught;
}

// Reserves it when constructed: a guard around every call from Python.
struct ExceptionStateReserved {
    ExceptionStateReserved() noexcept { reserve_exception_state(); }
};

}  // namespace vornak
