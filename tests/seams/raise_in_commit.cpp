// Test build only: delivers a signal inside every commit. The file
// seam_signal in the current directory gives the signal number (SIGINT
// without one) and, optionally, the word "end": the signal then comes at
// the end of the commit, between its last two stores, instead of at its
// start, and what the handler can see there goes to the file seam_seen
// first. The shipped binary has no such seam.
#include "common/interrupt_state.h"
#include "modes/interrupt.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
// What the handler would find: whether a commit runs, and how many files it
// would remove.
void record_what_the_handler_sees() {
    int files = 0;
    for (const PendingSlot& slot : interrupt_state.removable.slots) {
        files += slot.state.load() == PendingSlot::CREATED ? 1 : 0;
    }
    std::FILE* f = std::fopen("seam_seen", "w");
    if (f != nullptr) {
        std::fprintf(f, "commit %s, %d files to remove\n",
                     interrupt_state.commit_in_progress.load() == COMMIT_RUNNING ? "running"
                                                                                 : "not running",
                     files);
        std::fclose(f);
    }
}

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
        if (at_end) {
            record_what_the_handler_sees();
        }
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
