// Test build only: delivers a signal inside every commit. The file
// seam_signal in the current directory gives the signal number (SIGINT
// without one) and, optionally, the word "end": the signal then comes at
// the end of the commit, between its last two stores, instead of at its
// start. The shipped binary has no such seam.
#include "modes/interrupt.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
void raise_if(bool at_end) {
    FILE* f = std::fopen("seam_signal", "r");
    int number = SIGINT;
    char where[8] = "";
    if (f != nullptr) {
        if (std::fscanf(f, "%d %7s", &number, where) < 1) {
            number = SIGINT;
        }
        std::fclose(f);
    }
    if ((std::strcmp(where, "end") == 0) == at_end) {
        std::raise(number);
    }
}
} // namespace

void commit_started() {
    raise_if(false);
}

void commit_ending() {
    raise_if(true);
}
