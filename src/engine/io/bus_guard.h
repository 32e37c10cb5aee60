// Reading a mapped file that is cut short while it is read: the pages past
// its new end raise a bus error. A guarded call turns that into a result.
#pragma once

// Runs work(argument) on this thread. Returns true when it ran to its end,
// false when a bus error inside it stopped it; whatever it had written by
// then is as the jump left it. Any other bus error (outside a guarded call,
// or on another thread that is not in one) goes where it went before.
// work must be plain computation over memory: no locks, no allocation, no
// I/O, since it may be left at any instruction.
bool call_guarding_bus_errors(void (*work)(void*), void* argument);

template <typename Work> bool run_guarding_bus_errors(Work& work) {
    return call_guarding_bus_errors([](void* w) { (*static_cast<Work*>(w))(); }, &work);
}
