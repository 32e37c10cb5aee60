#include "common/exit.h"

#include "common/interrupt_state.h"
#include "common/progress.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <unistd.h>

namespace {
// A read error on one input: the run goes on but must not end with 0.
// Global because it belongs to the run's exit status, which every way out of
// the program (exit_program, fatal's callers, a normal return) must see
// without being handed anything; only the main thread writes it.
bool run_failed = false;

// Threads of the run besides the main one (workers, the closing thread):
// raised and lowered by the thread that starts and joins them; read by
// whichever way out the program takes. Global for the same reason as
// run_failed.
std::atomic<int> threads_running{0};

// This thread's memory wait (see MemoryWait), and whether it was adopted
// from the thread that started this one. Per thread because the new
// handler is handed nothing: it must find the thread's place by itself.
thread_local MemoryWait own_memory_wait;
thread_local bool memory_wait_adopted = false;
// Whether this thread catches std::bad_alloc (unwind_on_failed_allocation).
thread_local bool unwinds = false;
// HelperThreads held by this thread now.
thread_local int helper_threads_held = 0;

void on_failed_allocation() {
    out_of_memory();
}

[[noreturn]] void end_process(int status) {
    if (threads_running.load() > 0) {
        // Standard error is unbuffered and standard output flushed: nothing
        // is lost by skipping the exit handlers.
        std::fflush(stdout);
        _exit(status);
    }
    std::exit(status);
}

// An end in the middle of writing an output (a fatal error before its
// commit) must not leave it half-written, and temporary files prepared ahead
// of the file that ends the run go too: their inputs stay as they were. A
// commit has released its own file before anything can end the run.
void drop_unfinished_output() {
    remove_all_pending(interrupt_state.removable);
}

// Standard output is buffered for speed, so a failed write may only show up
// at a flush; this checks both the stream's sticky error flag and the flush.
bool standard_output_ok() {
    bool flushed = std::fflush(stdout) == 0;
    return flushed && !std::ferror(stdout);
}
} // namespace

void flush_standard_output() {
    std::fflush(stdout);
}

void note_failure() {
    run_failed = true;
}

void set_threads_running(bool running) {
    threads_running.fetch_add(running ? 1 : -1);
}

void fatal(const char* format, ...) {
    progress_end();
    flush_standard_output();
    std::fputs("brepl: ", stderr);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputs("\n", stderr);
    drop_unfinished_output();
    end_process(1);
}

void out_of_memory() {
    if (unwinds && !memory_wait_adopted && helper_threads_held == 0) {
        // A thread a sequential run does without: what it was doing is done
        // again, or by others, where only a sequential run's own limits
        // apply (it catches this).
        throw std::bad_alloc();
    }
    const MemoryWait wait = own_memory_wait;
    if (wait.wait != nullptr) {
        wait.wait(wait.context, memory_wait_adopted);
    }
    fatal("out of memory for the data buffers");
}

void end_on_failed_allocation() {
    std::set_new_handler(on_failed_allocation);
}

void unwind_on_failed_allocation() {
    unwinds = true;
}

UnwindingAllocations::UnwindingAllocations() : before(unwinds) {
    unwinds = true;
}

UnwindingAllocations::~UnwindingAllocations() {
    unwinds = before;
}

void set_memory_wait(MemoryWait wait) {
    own_memory_wait = wait;
    memory_wait_adopted = false;
}

HelperThreads::HelperThreads() : wait(own_memory_wait) {
    ++helper_threads_held;
}

HelperThreads::~HelperThreads() {
    --helper_threads_held;
}

void adopt_memory_wait(MemoryWait wait) {
    own_memory_wait = wait;
    memory_wait_adopted = true;
}

int finish_program(int status) {
    progress_end();
    if (!standard_output_ok()) {
        std::fputs("brepl: error writing standard output\n", stderr);
        return 1;
    }
    // A summary, record or message that standard error could not take (in
    // filter mode all of them go there): nothing can tell of it, but the
    // status must not say the run went well.
    if (std::ferror(stderr)) {
        return 1;
    }
    return run_failed ? 1 : status;
}

void exit_program(int status) {
    drop_unfinished_output();
    end_process(finish_program(status));
}

void print_message(FILE* messages, const char* format, ...) {
    progress_clear(messages);
    va_list args;
    va_start(args, format);
    std::vfprintf(messages, format, args);
    va_end(args);
    flush_standard_output();
}
