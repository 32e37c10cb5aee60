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
    // The stop signal that arrived during a commit, or 0: the main flow ends
    // the run when the commit is over.
    std::atomic<int> stop_requested{0};
    // Whether a progress line stands on standard error now (PROGRESS_LINE_*
    // flags). Kept here and not with the run's progress because the handler,
    // and the message and exit paths that are handed no context, must erase
    // the line before they write; only the thread that writes the output
    // stores it.
    std::atomic<int> progress_line{0};
    // Every file this run would remove if it ended now: the named output,
    // or the temporary files of an in-place run, from right after each is
    // opened until its commit has ended.
    PendingFiles removable;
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

// Global because a signal handler can reach nothing else: it is handed no
// argument. The program's other mutable globals are listed in
// docs/design.md ("State"), each with its reason.
extern InterruptState interrupt_state;
