// What the asynchronous interrupt handler reads to decide whether a
// half-written file must be removed and whether a progress line must be
// erased, and what it leaves for the main flow when it must not act at once. Global because a
// signal handler can reach nothing else. Every field is lock-free and written with single stores.
#pragma once

#include "common/pending_files.h"

#include <atomic>
#include <sys/types.h>

struct InterruptState {
    // COMMIT_RUNNING from the moment both streams of an output are closed
    // until its commit has ended: a signal then only sets stop_requested.
    // COMMIT_ENDING once a handler has begun to end the run: no commit
    // starts any more. Each side claims it from COMMIT_NONE with one
    // compare-and-swap, so that a handler on a worker (SIGPIPE) and a commit
    // on the main thread never overlap.
    std::atomic<int> commit_in_progress{0};
    // The regular file this run created or opened for writing, from right
    // after the open until its commit has ended; null at all other times.
    // Its device and inode are stored before the name and stay valid while
    // the name is set, so that the handler removes that file and no other
    // that may have taken the name since.
    std::atomic<const char*> pending_output_name{nullptr};
    std::atomic<dev_t> pending_device{0};
    std::atomic<ino_t> pending_inode{0};
    // The stop signal that arrived during a commit, or 0: the main flow ends
    // the run when the commit is over.
    std::atomic<int> stop_requested{0};
    // Whether a progress line stands on standard error now (PROGRESS_LINE_*
    // flags). Kept here and not with the run's progress because the handler,
    // and the message and exit paths that are handed no context, must erase
    // the line before they write; only the thread that writes the output
    // stores it.
    std::atomic<int> progress_line{0};
    // The temporary files of an in-place run: with workers preparing files
    // ahead, several exist at once.
    PendingFiles temporaries;
};

// The values of commit_in_progress.
constexpr int COMMIT_NONE = 0;
constexpr int COMMIT_RUNNING = 1;
constexpr int COMMIT_ENDING = 2;

// The flags of progress_line; 0 means no line is drawn.
constexpr int PROGRESS_LINE_DRAWN = 1;
// With DRAWN: standard output is the same terminal, so it too must wait for
// the erase.
constexpr int PROGRESS_LINE_STDOUT_TOO = 2;
// No line is drawn and none may be any more: the run is over, or the
// terminal refused a write.
constexpr int PROGRESS_LINE_OFF = 4;
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<const char*>::is_always_lock_free);
static_assert(std::atomic<dev_t>::is_always_lock_free);
static_assert(std::atomic<ino_t>::is_always_lock_free);

// Global because a signal handler can reach nothing else: it is handed no
// argument. The only mutable program-wide state besides the run's failure
// flag in exit.cpp.
extern InterruptState interrupt_state;

// Removes the pending output when its name still leads to the regular file
// recorded (lstat: a link is never followed). Async-signal-safe; used by the
// interrupt handler and by an exit in the middle of writing an output.
void remove_pending_output();
