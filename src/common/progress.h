// The progress line: when standard error is a terminal and a run has gone on
// for about a second, one line on it, redrawn a few times a second, saying how
// far the run has come. It is erased before anything else reaches the same
// terminal and at the end, so that what stays on the screen is exactly what a
// run without it prints.
//
// A run's progress is a Progress that the driver owns and hands on: the Job
// points at it, and every Scan made from the Job carries a ProgressHook. The
// only part outside it is whether a line stands on the screen now
// (interrupt_state.progress_line), which the signal handler and the exit and
// message paths must reach without being handed anything.
//
// Threads: the counters are atomics that any thread may bump; the line is
// drawn and erased only by the thread that writes the run's output. A hook
// draws only when its scan is that thread's own (ProgressHook::draws); a
// worker's hooks only store what its file has come to in that file's own
// FileProgress, and the writer, while it waits on that file, draws the line
// from it with progress_poll_waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>

struct Settings;

// How long a run goes before the line appears, and how often it is redrawn.
struct ProgressTiming {
    std::chrono::milliseconds first;
    std::chrono::milliseconds interval;
};
ProgressTiming progress_timing();

// How far one file has come: the bytes read from it and the matches or
// replacements found in it so far. Stored by whichever thread scans the file
// (relaxed stores, one pair per read or chunk), read by the thread that
// draws the line.
struct FileProgress {
    std::atomic<std::int64_t> bytes{0};
    std::atomic<std::int64_t> count{0};
};

struct Progress {
    using Clock = std::chrono::steady_clock;

    // Set by progress_start, then only read.
    std::int64_t file_total = 0; // 0: standard input
    bool stdout_terminal = false;
    bool replacing = false; // the count is of replacements, not matches
    ProgressTiming timing{};
    Clock::time_point run_started;

    // Counters: bumped by whichever thread reads or finishes a file.
    std::atomic<std::int64_t> files_started{0};
    std::atomic<std::int64_t> count_before{0}; // matches of the finished files
    std::atomic<std::int64_t> bytes_before{0}; // bytes read from the finished files
    // Where a scan whose hook names no file counts: the one input of a
    // filter or of a replacement into a named output. A run over the
    // command line's files counts each file in its slot among the files in
    // hand.
    FileProgress current;
    std::atomic<const char*> current_name{nullptr};
    std::atomic<std::int64_t> current_started{0}; // Clock ticks, for the rate

    // The drawing's own state: touched only by the thread that writes the
    // output.
    Clock::time_point last_drawn;
    const char* size_of = nullptr; // the name whose size is known
    std::int64_t size = -1;        // -1: not a regular file
    // The most bytes drawn so far: a file prepared again after a worker
    // handed it back starts its count anew, and the line must not go back.
    std::int64_t bytes_drawn = 0;
};

// What a scan holds of the run's progress. progress is null while the line is
// off, so that a hook costs one branch; file is where the scan's reads are
// counted (null: progress->current); draws is set only on the scan of the
// thread that writes the output.
struct ProgressHook {
    Progress* progress = nullptr;
    FileProgress* file = nullptr;
    bool draws = false;
};

// Before the mode runs; file_count is the number of names on the command line
// and first_name the first of them (null when there is none). Returns whether
// the line is on: only then may the run hand progress on.
bool progress_start(Progress& progress, const Settings& settings, int file_count,
                    const char* first_name);

// The hooks' work, for the inline calls below.
void progress_take_file(const ProgressHook& hook, const char* name);
void progress_add_done(const ProgressHook& hook, std::int64_t count);
void progress_update(const ProgressHook& hook, std::int64_t bytes_read, std::int64_t count);

// The next name on the command line is taken up (admitted or not). With
// workers that scan ahead, the thread that writes the output calls it when
// it takes up that file's output, so that the name shown is the one whose
// output is being written. The line drawn then gives none of the file's own
// bytes yet, whatever a worker has read of it already.
inline void progress_next_file(const ProgressHook& hook, const char* name) {
    if (hook.progress != nullptr) {
        progress_take_file(hook, name);
    }
}

// The current file's count is final (matches or replacements, -1 on failure):
// it and the bytes read from the file (in hook.file) join the finished files',
// and hook.file starts again from nothing for the next file counted there.
inline void progress_file_done(const ProgressHook& hook, std::int64_t count) {
    if (hook.progress != nullptr) {
        progress_add_done(hook, count);
    }
}

// After each read of the current input: the bytes read from it so far and
// the matches or replacements found in it so far.
inline void progress_read(const ProgressHook& hook, std::int64_t bytes_read, std::int64_t count) {
    if (hook.progress != nullptr) {
        progress_update(hook, bytes_read, count);
    }
}

// For the thread that writes the output: draws the line when it is due, from
// the counters as they stand; file is the current file's (the one whose
// worker the writer waits on), null for a file of which nothing is done yet.
void progress_poll(Progress& progress, const FileProgress* file);

// For the thread that writes the output while it waits on the worker of the
// current file: progress_poll with that file's counters, unless that worker
// may be writing the file's output straight to standard output
// (straight_out) and standard output is the terminal too: a line drawn
// then could stand in front of that output.
void progress_poll_waiting(Progress& progress, const FileProgress& file, bool straight_out);

// Before writing to stream: erases the line when stream ends on its terminal
// (standard error, or standard output when that is a terminal too).
void progress_clear(FILE* stream);

// At the end of the run, or on a way out of it: erases the line for good.
void progress_end();

// From a signal handler: erases a drawn line with one write(2) of a fixed
// string, and nothing else.
void progress_erase_from_signal();
