#include "engine/io/bus_guard.h"

#include <atomic>
#include <csetjmp>
#include <csignal>
#include <mutex>

namespace {

// Where a bus error of this thread jumps, or null outside a guarded call.
// Per thread, because every worker of a split scan has its own call; it is
// thread_local in the executable itself, so the handler reaches it with a
// plain load (no lazy allocation, as a shared library's TLS could need).
thread_local sigjmp_buf* armed_escape = nullptr;

// What a bus error did before the handler was installed. Program-wide
// because the handler needs it; written once, before the handler exists.
struct sigaction previous_bus_action = {};
std::once_flag handler_installed;

// Only async-signal-safe steps: siglongjmp out of a guarded call (which is
// plain computation, so nothing is left half-done), or sigaction and raise
// to hand a real fault to its previous action.
void on_bus_error(int signal_number) {
    sigjmp_buf* const escape = armed_escape;
    if (escape != nullptr) {
        armed_escape = nullptr;
        siglongjmp(*escape, 1);
    }
    sigaction(signal_number, &previous_bus_action, nullptr);
    raise(signal_number);
}

void install_handler() {
    struct sigaction action = {};
    action.sa_handler = on_bus_error;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, &previous_bus_action);
}

} // namespace

bool call_guarding_bus_errors(void (*work)(void*), void* argument) {
    // Installed once and kept: scans on several threads may start and end
    // in any order, and the handler passes on whatever is not theirs.
    std::call_once(handler_installed, install_handler);
    sigjmp_buf escape;
    // The saved signal mask is restored by the jump, so SIGBUS, blocked
    // while its handler runs, is unblocked again.
    if (sigsetjmp(escape, 1) != 0)
        return false;
    armed_escape = &escape;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    work(argument);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    armed_escape = nullptr;
    return true;
}
