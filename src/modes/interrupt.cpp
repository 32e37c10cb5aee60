#include "modes/interrupt.h"

#include "common/interrupt_state.h"
#include "common/progress.h"

#include <unistd.h>

namespace {
// The signals that stop a long run: Ctrl-C, kill or timeout, a closed
// terminal, a CPU-time limit.
constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGXCPU};

void ignore_stop_signals() {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (int number : STOP_SIGNALS) {
        sigaction(number, &ignore, nullptr);
    }
}
} // namespace

// Runs at any point of the main flow, possibly inside a stream call: only
// async-signal-safe calls from here on (sigaction, lstat, unlink, _exit).
void on_interrupt(int signal_number) {
    if (interrupt_state.commit_in_progress.load() != 0) {
        // The commit or cleanup runs to its end; the main flow then stops.
        interrupt_state.stop_requested.store(signal_number);
        return;
    }
    ignore_stop_signals();
    progress_erase_from_signal();
    // Only the two modes that write a file ever record one. Workers may be
    // creating temporary files at this instant: the table waits for each
    // creation under way and stops the next.
    remove_pending_output();
    remove_all_pending(interrupt_state.temporaries);
    _exit(1);
}

void stop_signal_set(sigset_t* set) {
    sigemptyset(set);
    for (int number : STOP_SIGNALS) {
        sigaddset(set, number);
    }
}

bool install_interrupt_handlers() {
    struct sigaction action = {};
    action.sa_handler = on_interrupt;
    // No SA_RESETHAND: after a signal during a commit the handler must still
    // be in force for the rest of the commit. The stop signals are held off
    // while it runs, so a second one cannot start a second cleanup.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int number : STOP_SIGNALS) {
        sigaddset(&action.sa_mask, number);
    }
    if (sigaction(SIGINT, &action, nullptr) != 0) {
        return false;
    }
    for (int number : STOP_SIGNALS) {
        if (number == SIGINT) {
            continue;
        }
        // An inherited "ignore" (as under nohup) is the caller's choice.
        struct sigaction current;
        if (sigaction(number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
            continue;
        }
        sigaction(number, &action, nullptr);
    }
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGXFSZ, &ignore, nullptr);
    return true;
}

void block_stop_signals(sigset_t& saved) {
    sigset_t stop;
    sigemptyset(&stop);
    for (int number : STOP_SIGNALS) {
        sigaddset(&stop, number);
    }
    sigprocmask(SIG_BLOCK, &stop, &saved);
}

void restore_signal_mask(const sigset_t& saved) {
    sigprocmask(SIG_SETMASK, &saved, nullptr);
}
