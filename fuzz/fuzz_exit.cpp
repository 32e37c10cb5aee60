// The fuzz build's fatal() and exit_program(); see fuzz_exit.h. The shipped
// ones are renamed away when exit.cpp is compiled for this build.
#include "fuzz_exit.h"

#include "common/exit.h"

#include <cstdarg>
#include <cstdio>

void fatal(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    throw ProgramExit{1, true, text};
}

void exit_program(int status) {
    throw ProgramExit{status, false, ""};
}
