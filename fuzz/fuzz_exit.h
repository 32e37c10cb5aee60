// The fuzz build's ending of a run: fatal() and exit_program() throw
// ProgramExit back to the fuzz entry instead of ending the process, so one
// process can try millions of command lines.
#pragma once

#include <string>

struct ProgramExit {
    int status;
    bool fatal;          // raised by fatal()
    std::string message; // fatal()'s formatted text, without "brepl: " and "\n"
};
