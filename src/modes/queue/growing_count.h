// A count that only grows, and a wait until it reaches what the waiter
// needs: the hand-over between the threads of a many-file run.
//
// A waiter first spins for about the cost of one wake-up, since most
// hand-overs between small files come within microseconds; then it sleeps
// (std::atomic wait) on the bell of the value it wants, and whoever raises
// the count past that value rings the bell, with one system call only when
// somebody sleeps on it. Waiters for different files want different values:
// a raise wakes the one whose value it reaches, not every sleeper.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

// Bells per count: more than the waiters one count has at once, so that two
// of them rarely share a bell.
inline constexpr std::uint32_t COUNT_BELLS = 16;

struct CountBell {
    std::atomic<std::uint32_t> rings{0};
    std::atomic<std::uint32_t> sleepers{0};
};

struct GrowingCount {
    std::atomic<std::uint32_t> value{0};
    CountBell bells[COUNT_BELLS]; // a waiter for want sleeps on bells[want % COUNT_BELLS]
};

// The value a count is raised to when the run stops: above any value a
// waiter needs, so that every waiter wakes and learns that the run stops.
inline constexpr std::uint32_t COUNT_STOPPED = UINT32_MAX;

// About what waking a sleeping thread costs the waker and the sleeper on a
// virtual machine (tens of microseconds): spinning longer burns CPU time
// other threads could use, sleeping at once puts a wake-up between every two
// small files (see docs/performance.md, "The hand-over").
inline constexpr std::chrono::microseconds SPIN_TIME{50};

// The least a waiter with a habit spins (beyond the first few pauses).
inline constexpr std::chrono::microseconds LEAST_SPIN = SPIN_TIME / 8;

// How long a waiter that waits again and again (the writer, on each file in
// turn) spins, from what its last waits taught it: halved after a wait that
// outlasted the spin, down to LEAST_SPIN, and doubled after one the spin
// covered, up to SPIN_TIME. A waiter whose waits outlast the spin would burn
// all of it for nothing every time; one whose waits are short again soon
// spins in full again.
struct SpinHabit {
    std::chrono::nanoseconds spin = SPIN_TIME;
};

// Raises count to to (a lower to leaves it as it is) and wakes the sleepers
// whose value it reaches.
void raise_count(GrowingCount& count, std::uint32_t to);

// Returns true once count has reached want, false when it was raised to
// COUNT_STOPPED first.
bool wait_count(GrowingCount& count, std::uint32_t want);

// The same without the spin, for a waiter that knows it has several
// hand-overs to wait for: it sleeps at once.
bool sleep_until_count(GrowingCount& count, std::uint32_t want);

// The same for a waiter that waits again and again, spinning as long as its
// habit says (its own, and taught by this wait).
bool wait_count(GrowingCount& count, std::uint32_t want, SpinHabit& habit);

// The same for a thread with something to do now and then while it waits
// (the writer redraws the progress line): once the spin is over it naps,
// calling idle(context) between naps, instead of sleeping until woken.
bool wait_count(GrowingCount& count, std::uint32_t want, void (*idle)(void*), void* context);

// A value that only grows with a single waiter, without bells: the waiter
// sleeps on the value itself (or naps, calling idle between naps when idle
// is given), and a raise wakes it with one system call only when it sleeps.
// Returns once value has reached want; habit is the waiter's own.
void raise_value(std::atomic<std::uint32_t>& value, std::uint32_t to);
void wait_value(std::atomic<std::uint32_t>& value, std::uint32_t want, SpinHabit& habit,
                void (*idle)(void*), void* context);
