// Every way the program ends goes through here, so that standard output is
// flushed and checked once and standard error is never written while data
// still waits in standard output's buffer, and so that an output file still
// being written (not yet in its commit) is removed, as an interrupt would.
#pragma once

#include <cstdio>

// Writes "brepl: ", the formatted message and "\n" to standard error and
// ends the program with exit status 1.
[[noreturn]] void fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Flushes standard output and ends the program with status; a failed write
// to standard output anywhere in the run turns the status into 1 with
// "brepl: error writing standard output".
[[noreturn]] void exit_program(int status);

// The same check for a normal return from main: returns the final status.
int finish_program(int status);

// Flushes standard output before anything goes to standard error.
void flush_standard_output();

// Records that the run must end with status 1 although it went on (a read
// error on one of several inputs).
void note_failure();

// While threads of the run besides the main one run (workers, the thread
// that closes old files), an end of the program skips the exit handlers
// (_exit once standard output is flushed): such a thread may be inside a
// file, and nothing it uses may be torn down under it. Each start is told
// with true and each end with false.
void set_threads_running(bool running);

// Ends the run for want of memory, as fatal does, with "out of memory for the
// data buffers": every allocation of the run that fails comes here (operator
// new through the new handler, the engine's aligned buffers). On a thread
// that unwinds (unwind_on_failed_allocation) it throws std::bad_alloc
// instead: a worker then hands its file back, since the other files in hand
// may hold what this one lacks, and the run goes on from it on the calling
// thread, where a failure is the one a sequential run would meet. A thread that cannot unwind (see
// MemoryWait) waits first, so that the message never goes out ahead of an earlier file's output.
[[noreturn]] void out_of_memory();

// Makes every failed operator new end the run through out_of_memory instead
// of throwing: an exception could not be had either at such a limit, and on
// a worker it would end the process on an uncaught exception.
void end_on_failed_allocation();

// Called by a thread that catches std::bad_alloc itself (a worker, the
// closing thread): out_of_memory on it throws instead of ending the run, as
// long as it holds no HelperThreads and was not started by one that does.
void unwind_on_failed_allocation();

// Held on the calling thread around what only a run with threads allocates
// there (a thread's start, a worker's scan): a failed allocation inside
// throws std::bad_alloc, which the holder catches and takes as a refused
// thread.
struct UnwindingAllocations {
    bool before;
    UnwindingAllocations();
    ~UnwindingAllocations();
    UnwindingAllocations(const UnwindingAllocations&) = delete;
    UnwindingAllocations& operator=(const UnwindingAllocations&) = delete;
};

// What out_of_memory on a thread that cannot unwind must wait for before the
// run ends: wait(context, helper) returns once every file before the
// thread's own has its output written (false when the run stopped first).
// helper says that the thread was started by the one that set the wait, for
// the same file (the engine's workers of one large file), and may not touch
// that file's output; a helper cannot unwind, nor can the thread that
// started it until it has joined it (HelperThreads). Any other thread with a
// wait unwinds (see out_of_memory). Each thread has its own; none: the run
// ends at once.
struct MemoryWait {
    bool (*wait)(void* context, bool helper) = nullptr;
    void* context = nullptr;
};
void set_memory_wait(MemoryWait wait);
// For a thread started to work for the one whose wait this is.
void adopt_memory_wait(MemoryWait wait);

// Held by a thread from before it starts helper threads for one file (the
// engine's workers of one large file) until it has joined them: wait is the
// one the helpers adopt. While one is held, a failed allocation on this
// thread ends the run (after the wait), since unwinding past threads still
// to be joined would abort the process.
struct HelperThreads {
    MemoryWait wait;
    HelperThreads();
    ~HelperThreads();
    HelperThreads(const HelperThreads&) = delete;
    HelperThreads& operator=(const HelperThreads&) = delete;
};

// Writes a non-fatal message to messages and flushes standard output at
// once: only per-match records wait in its buffer, so an interrupt that ends
// the run cannot swallow a message about an earlier file.
void print_message(FILE* messages, const char* format, ...) __attribute__((format(printf, 2, 3)));
