#include "modes/queue/growing_count.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// The first few microseconds are spent on the CPU; after that the spinning
// thread gives it to any other thread that wants it.
constexpr int PAUSES = 64;

// An idle waiter's naps, doubled from the first up to the longest.
constexpr std::chrono::microseconds FIRST_NAP{50};
constexpr std::chrono::microseconds LONGEST_NAP{10000};

void pause_briefly() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

bool reached(std::uint32_t value, std::uint32_t want) {
    return value >= want;
}

// Spins the first few pauses; true when value reached want meanwhile.
bool pause_until(const std::atomic<std::uint32_t>& value, std::uint32_t want) {
    for (int i = 0; i < PAUSES; ++i) {
        if (reached(value.load(), want)) {
            return true;
        }
        pause_briefly();
    }
    return reached(value.load(), want);
}

// Yields until value reaches want or end has passed; true when reached.
bool yield_until(const std::atomic<std::uint32_t>& value, std::uint32_t want,
                 Clock::time_point end) {
    do {
        if (reached(value.load(), want)) {
            return true;
        }
        std::this_thread::yield();
    } while (Clock::now() < end);
    return reached(value.load(), want);
}

// Spins until value reaches want or the spin time is over; true when reached.
bool spin(const std::atomic<std::uint32_t>& value, std::uint32_t want) {
    return pause_until(value, want) || yield_until(value, want, Clock::now() + SPIN_TIME);
}

// Spins as long as habit says; true when value reached want meanwhile. The
// habit learns from it.
bool spin_by_habit(const std::atomic<std::uint32_t>& value, std::uint32_t want, SpinHabit& habit) {
    if (pause_until(value, want) || yield_until(value, want, Clock::now() + habit.spin)) {
        habit.spin = std::min<std::chrono::nanoseconds>(habit.spin * 2, SPIN_TIME);
        return true;
    }
    habit.spin = std::max<std::chrono::nanoseconds>(habit.spin / 2, LEAST_SPIN);
    return false;
}

// Naps until value reaches want, calling idle(context) between naps.
void nap_until(const std::atomic<std::uint32_t>& value, std::uint32_t want, void (*idle)(void*),
               void* context) {
    std::chrono::microseconds nap = FIRST_NAP;
    while (!reached(value.load(), want)) {
        idle(context);
        std::this_thread::sleep_for(nap);
        nap = std::min(nap * 2, LONGEST_NAP);
    }
}

} // namespace

namespace {

void ring(CountBell& bell) {
    if (bell.sleepers.load() > 0) {
        bell.rings.fetch_add(1);
        bell.rings.notify_all();
    }
}

} // namespace

void raise_count(GrowingCount& count, std::uint32_t to) {
    std::uint32_t before = count.value.load();
    while (before < to && !count.value.compare_exchange_weak(before, to)) {
    }
    if (before >= to) {
        return; // another raise got there first and rang for these values
    }
    // A sleeper counts itself on its bell before its last look at the
    // value, so either it sees the new value or it is seen here.
    if (to - before >= COUNT_BELLS) {
        for (CountBell& bell : count.bells) {
            ring(bell);
        }
        return;
    }
    for (std::uint32_t value = before + 1; value != to + 1; ++value) {
        ring(count.bells[value % COUNT_BELLS]);
    }
}

bool sleep_until_count(GrowingCount& count, std::uint32_t want) {
    if (!reached(count.value.load(), want)) {
        CountBell& bell = count.bells[want % COUNT_BELLS];
        bell.sleepers.fetch_add(1);
        for (;;) {
            const std::uint32_t rings = bell.rings.load();
            if (reached(count.value.load(), want)) {
                break;
            }
            bell.rings.wait(rings);
        }
        bell.sleepers.fetch_sub(1);
    }
    return count.value.load() != COUNT_STOPPED || want == COUNT_STOPPED;
}

bool wait_count(GrowingCount& count, std::uint32_t want) {
    if (spin(count.value, want)) {
        return count.value.load() != COUNT_STOPPED || want == COUNT_STOPPED;
    }
    return sleep_until_count(count, want);
}

bool wait_count(GrowingCount& count, std::uint32_t want, SpinHabit& habit) {
    if (spin_by_habit(count.value, want, habit)) {
        return count.value.load() != COUNT_STOPPED || want == COUNT_STOPPED;
    }
    return sleep_until_count(count, want);
}

bool wait_count(GrowingCount& count, std::uint32_t want, void (*idle)(void*), void* context) {
    if (!spin(count.value, want)) {
        nap_until(count.value, want, idle, context);
    }
    return count.value.load() != COUNT_STOPPED || want == COUNT_STOPPED;
}

void raise_value(std::atomic<std::uint32_t>& value, std::uint32_t to) {
    std::uint32_t before = value.load();
    while (before < to && !value.compare_exchange_weak(before, to)) {
    }
    // The library's notify makes no system call when nobody waits.
    value.notify_all();
}

void wait_value(std::atomic<std::uint32_t>& value, std::uint32_t want, SpinHabit& habit,
                void (*idle)(void*), void* context) {
    if (spin_by_habit(value, want, habit)) {
        return;
    }
    if (idle != nullptr) {
        nap_until(value, want, idle, context);
        return;
    }
    for (std::uint32_t seen = value.load(); !reached(seen, want); seen = value.load()) {
        value.wait(seen);
    }
}
