// Test build only: delivers a signal inside every commit. The signal number
// is read from a file named seam_signal in the current directory (SIGINT
// without one); the shipped binary has no such seam.
#include "modes/interrupt.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

void commit_started() {
    FILE* f = std::fopen("seam_signal", "r");
    int number = SIGINT;
    if (f != nullptr) {
        if (std::fscanf(f, "%d", &number) != 1) {
            number = SIGINT;
        }
        std::fclose(f);
    }
    std::raise(number);
}
