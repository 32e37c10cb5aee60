#include "modes/interrupt.h"

#include "common/exit.h"
#include "common/interrupt_state.h"
#include "common/progress.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace {
// The signals that stop a long run: Ctrl-C, kill or timeout, a closed
// terminal, a CPU-time limit.
constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGXCPU};

// Every signal the handler takes: the stop signals and a closed pipe.
void cleanup_signal_set(sigset_t* set) {
    stop_signal_set(set);
    sigaddset(set, SIGPIPE);
}

// Installs action for number, unless number is ignored: an inherited
// "ignore" (as under nohup) is the caller's choice.
void take_unless_ignored(int number, const struct sigaction& action) {
    struct sigaction current;
    if (sigaction(number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
        return;
    }
    sigaction(number, &action, nullptr);
}

void ignore_stop_signals() {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (int number : STOP_SIGNALS) {
        sigaction(number, &ignore, nullptr);
    }
}

// The handler on another thread is ending the process: wait for it.
[[noreturn]] void await_the_end() {
    for (;;) {
        pause();
    }
}

// Removes what the run would leave half-done and ends the process: by
// SIGPIPE after SIGPIPE (its default action, so that the parent sees the
// status it would see without the cleanup), with status 1 otherwise. The
// caller has claimed COMMIT_ENDING. Async-signal-safe.
[[noreturn]] void end_by_signal(int signal_number) {
    ignore_stop_signals();
    progress_erase_from_signal();
    // Workers may be creating temporary files at this instant: the table
    // waits for each creation under way and stops the next.
    remove_all_pending(interrupt_state.removable);
    if (signal_number == SIGPIPE) {
        struct sigaction fallback = {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        sigaction(SIGPIPE, &fallback, nullptr);
        raise(SIGPIPE);
        // Inside the handler SIGPIPE is held off: it ends the process here.
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        sigprocmask(SIG_UNBLOCK, &pipe_only, nullptr);
    }
    _exit(1);
}

// The main thread's id is the process id.
bool on_main_thread() {
    return static_cast<pid_t>(syscall(SYS_gettid)) == getpid();
}

// Claims the end of the run from COMMIT_NONE and ends it by signal_number.
// Returns only when that cannot be, with the state found instead: a commit
// runs (COMMIT_RUNNING), or another thread is ending the run.
// Async-signal-safe.
int end_run_if_free(int signal_number) {
    int state = COMMIT_NONE;
    if (interrupt_state.commit_in_progress.compare_exchange_strong(state, COMMIT_ENDING)) {
        end_by_signal(signal_number);
    }
    return state;
}
} // namespace

// Runs at any point of the main flow, possibly inside a stream call, and
// for SIGPIPE on a worker too: only async-signal-safe calls from here on
// (sigaction, sigprocmask, lstat, unlink, raise, pause, _exit, and the
// plain system calls gettid and tgkill).
void on_interrupt(int signal_number) {
    if (signal_number != SIGPIPE && !on_main_thread()) {
        // A stop signal that landed on a thread that does not block it (a
        // large file's workers): the thread that owns the commits takes it.
        syscall(SYS_tgkill, getpid(), getpid(), signal_number);
        return;
    }
    if (end_run_if_free(signal_number) == COMMIT_RUNNING) {
        // The commit or cleanup runs to its end; the main flow then stops.
        interrupt_state.stop_requested.store(signal_number);
        return;
    }
    await_the_end();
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
    // be in force for the rest of the commit. The signals it takes are held
    // off while it runs, so a second one cannot start a second cleanup on
    // the same thread.
    action.sa_flags = SA_RESTART;
    cleanup_signal_set(&action.sa_mask);
    if (sigaction(SIGINT, &action, nullptr) != 0) {
        return false;
    }
    for (int number : STOP_SIGNALS) {
        if (number != SIGINT) {
            take_unless_ignored(number, action);
        }
    }
    take_unless_ignored(SIGPIPE, action);
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGXFSZ, &ignore, nullptr);
    return true;
}

void block_stop_signals(sigset_t& saved) {
    sigset_t held;
    cleanup_signal_set(&held);
    sigprocmask(SIG_BLOCK, &held, &saved);
}

void restore_signal_mask(const sigset_t& saved) {
    sigprocmask(SIG_SETMASK, &saved, nullptr);
}

void enter_commit() {
    int state = COMMIT_NONE;
    if (!interrupt_state.commit_in_progress.compare_exchange_strong(state, COMMIT_RUNNING)) {
        await_the_end();
    }
    commit_started();
}

void leave_commit() {
    commit_ending();
    interrupt_state.commit_in_progress.store(COMMIT_NONE);
}

bool stop_pending() {
    return interrupt_state.stop_requested.load() != 0;
}

void end_if_stopped() {
    const int stop = interrupt_state.stop_requested.load();
    if (stop == SIGPIPE) {
        end_run_if_free(SIGPIPE);
        await_the_end();
    }
    if (stop != 0) {
        exit_program(1);
    }
}
