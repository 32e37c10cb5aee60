// The progress line: when standard error is a terminal and a run has gone on
// for about a second, one line on it, redrawn a few times a second, saying how
// far the run has come. It is erased before anything else reaches the same
// terminal and at the end, so that what stays on the screen is exactly what a
// run without it prints.
//
// Threads: the counters are atomics that any thread may bump; the line is
// drawn and erased only by the thread that writes the run's output, from
// progress_read, progress_next_file and the clearing calls below.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>

struct Settings;

// On once progress_start found a terminal on standard error; the hooks cost a
// load and a branch while it is off.
extern std::atomic<bool> progress_on;

// Before the mode runs; file_count is the number of names on the command line
// and first_name the first of them (null when there is none).
void progress_start(const Settings& settings, int file_count, const char* first_name);

// The next name on the command line is taken up (admitted or not). With
// workers that scan ahead, the thread that writes the output calls it when
// it takes up that file's output, so that the name shown is the one whose
// output is being written.
void progress_next_file(const char* name);

// The current file's count is final (matches or replacements, -1 on failure).
void progress_file_done(std::int64_t count);

// After each read of the current input: the bytes read from it so far and
// the matches or replacements found in it so far.
void progress_update(std::int64_t bytes_read, std::int64_t count);
inline void progress_read(std::int64_t bytes_read, std::int64_t count) {
    if (progress_on.load(std::memory_order_relaxed)) {
        progress_update(bytes_read, count);
    }
}

// Before writing to stream: erases the line when stream ends on its terminal
// (standard error, or standard output when that is a terminal too).
void progress_clear(FILE* stream);

// At the end of the run: erases the line for good.
void progress_end();

// From a signal handler: erases a drawn line with one write(2) of a fixed
// string, and nothing else.
void progress_erase_from_signal();

// How long a run goes before the line appears, and how often it is redrawn.
struct ProgressTiming {
    std::chrono::milliseconds first;
    std::chrono::milliseconds interval;
};
ProgressTiming progress_timing();
