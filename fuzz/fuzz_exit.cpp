// The fuzz build's fatal() and exit_program(); see fuzz_exit.h. The shipped
// ones are renamed away when exit.cpp is compiled for this build.
#include "fuzz_exit.h"

#include "common/exit.h"
#include "common/interrupt_state.h"
#include "common/scan_context.h"
#include "front/option_scanner.h"
#include "modes/temp_name.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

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

void reset_program_state() {
    std::free(scan_context.file_list);
    scan_context = ScanContext{};
    settings = Settings{};
    patterns = PatternBuffers{};
    option_scanner = OptionScanner{};
    interrupt_state.commit_in_progress.store(0);
    interrupt_state.pending_output_name.store(nullptr);
    temp_name_state = TempNameState{};
}
