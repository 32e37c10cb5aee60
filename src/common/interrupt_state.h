// What the asynchronous interrupt handler reads to decide whether a
// half-written file must be removed. The main flow writes both with single
// lock-free stores; the handler only reads them.
#pragma once

#include <atomic>

struct InterruptState {
    // Set from the moment both streams of an output are closed until its
    // commit has ended: an interrupt then is dropped.
    std::atomic<int> commit_in_progress{0};
    // The output or temporary file being written, from just before it is
    // opened until its commit has ended; null at all other times.
    std::atomic<const char*> pending_output_name{nullptr};
};
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<const char*>::is_always_lock_free);

// Global because a signal handler can reach nothing else: it is handed no
// argument. The only mutable program-wide state besides the run's failure
// flag in exit.cpp.
extern InterruptState interrupt_state;
