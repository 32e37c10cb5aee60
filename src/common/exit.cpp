#include "common/exit.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {
// A read error on one input: the run goes on but must not end with 0.
// Global because it belongs to the run's exit status, which every way out of
// the program (exit_program, fatal's callers, a normal return) must see
// without being handed anything; only the main thread writes it.
bool run_failed = false;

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

void fatal(const char* format, ...) {
    flush_standard_output();
    std::fputs("brepl: ", stderr);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputs("\n", stderr);
    std::exit(1);
}

int finish_program(int status) {
    if (!standard_output_ok()) {
        std::fputs("brepl: error writing standard output\n", stderr);
        return 1;
    }
    return run_failed ? 1 : status;
}

void exit_program(int status) {
    std::exit(finish_program(status));
}

void print_message(FILE* messages, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(messages, format, args);
    va_end(args);
    flush_standard_output();
}
