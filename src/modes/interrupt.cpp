#include "modes/interrupt.h"

#include "common/interrupt_state.h"
#include "common/scan_context.h"

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// The signals that stop a long run: Ctrl-C, kill or timeout, a closed terminal.
constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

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
// async-signal-safe calls from here on (sigaction, stat, unlink, _exit).
void on_interrupt(int) {
    if (interrupt_state.commit_in_progress.load() != 0) {
        return; // dropped: the commit or cleanup runs to its end
    }
    ignore_stop_signals();
    const char* name = interrupt_state.pending_output_name.load();
    if (settings.replace_mode && name != nullptr && !settings.filter_mode) {
        // Only a regular file is ever removed: a FIFO being opened as the
        // output is still named here while the open waits for a reader.
        struct stat st;
        if (stat(name, &st) == 0 && S_ISREG(st.st_mode)) {
            unlink(name);
        }
    }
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
    // No SA_RESETHAND: after a dropped interrupt the handler must still be
    // in force for the rest of the run. The stop signals are held off while
    // it runs, so a second one cannot start a second cleanup.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int number : STOP_SIGNALS) {
        sigaddset(&action.sa_mask, number);
    }
    if (sigaction(SIGINT, &action, nullptr) != 0) {
        return false;
    }
    for (int number : {SIGTERM, SIGHUP}) {
        // An inherited "ignore" (as under nohup) is the caller's choice.
        struct sigaction current;
        if (sigaction(number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
            continue;
        }
        sigaction(number, &action, nullptr);
    }
    return true;
}
