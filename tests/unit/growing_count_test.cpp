// The count the threads of a many-file run hand over with: a waiter returns
// once the count has reached its value, never before, whichever bell it
// sleeps on and however the raises come; a stop wakes every kind of waiter;
// a waiter with something to do does it while it waits, and only then.
#include "modes/queue/growing_count.h"
#include "support/watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

// Lets a thread that is to wait get there: it has spun out and sleeps.
void let_waiters_sleep() {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Sleepers on consecutive values, more of them than there are bells, under
// raises by one, by a few and past many bells at once: each wakes once the
// count reaches its value and sees it reached.
TEST(GrowingCount, EverySleeperWakesOnceItsValueIsReachedAndNotBefore) {
    const Watchdog watchdog(std::chrono::seconds(60));
    constexpr std::uint32_t kSleepers = 3 * COUNT_BELLS + 5;
    for (std::uint32_t step : {1u, 3u, COUNT_BELLS - 1, COUNT_BELLS, kSleepers}) {
        for (int round = 0; round < 20; ++round) {
            SCOPED_TRACE("raises by " + std::to_string(step) + ", round " + std::to_string(round));
            GrowingCount count;
            std::atomic<bool> early{false};
            std::atomic<std::uint32_t> woken{0};
            std::vector<std::thread> sleepers;
            for (std::uint32_t want = 1; want <= kSleepers; ++want) {
                sleepers.emplace_back([&, want] {
                    // Half sleep at once, half spin first.
                    const bool reached =
                        want % 2 == 0 ? sleep_until_count(count, want) : wait_count(count, want);
                    if (!reached || count.value.load() < want) {
                        early = true;
                    }
                    ++woken;
                });
            }
            if (round % 4 == 0) {
                let_waiters_sleep();
            }
            for (std::uint32_t value = 0; value < kSleepers;) {
                value = std::min(value + step, kSleepers);
                raise_count(count, value);
            }
            for (auto& sleeper : sleepers) {
                sleeper.join();
            }
            EXPECT_FALSE(early) << "a waiter returned before its value was reached";
            EXPECT_EQ(woken.load(), kSleepers);
        }
    }
}

// A raise that reaches only some values wakes no waiter for a later one.
TEST(GrowingCount, ARaiseShortOfAValueLeavesItsWaiterWaiting) {
    const Watchdog watchdog(std::chrono::seconds(60));
    GrowingCount count;
    std::atomic<bool> returned{false};
    // Its bell is the bell of values 1 and 1 + COUNT_BELLS too.
    std::thread sleeper([&] {
        sleep_until_count(count, 2 * COUNT_BELLS + 1);
        returned = true;
    });
    let_waiters_sleep();
    raise_count(count, 1);
    raise_count(count, COUNT_BELLS + 1);
    raise_count(count, 2 * COUNT_BELLS);
    let_waiters_sleep();
    EXPECT_FALSE(returned);
    raise_count(count, 2 * COUNT_BELLS + 1);
    sleeper.join();
    EXPECT_TRUE(returned);
    // A lower raise leaves the count as it is.
    raise_count(count, 3);
    EXPECT_EQ(count.value.load(), 2 * COUNT_BELLS + 1);
}

void count_calls(void* context) {
    ++*static_cast<std::atomic<int>*>(context);
}

// Whatever way a thread waits, a stop (the count raised to COUNT_STOPPED)
// wakes it and tells it the run stopped; a single waiter's value wakes too.
TEST(GrowingCount, AStopWakesEveryKindOfWaiter) {
    const Watchdog watchdog(std::chrono::seconds(60));
    GrowingCount count;
    std::atomic<std::uint32_t> value{0};
    std::atomic<int> idle_calls{0};
    std::atomic<int> told_stopped{0};
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (std::uint32_t want : {5u, 5u + COUNT_BELLS, 1000u}) {
        // The waiters with a habit for 5 spin in full first, the others as
        // a waiter whose last waits outlasted the spin, the least.
        waiters.emplace_back([&, want] {
            told_stopped += !wait_count(count, want);
            ++woken;
        });
        waiters.emplace_back([&, want] {
            told_stopped += !sleep_until_count(count, want);
            ++woken;
        });
        waiters.emplace_back([&, want] {
            told_stopped += !wait_count(count, want, count_calls, &idle_calls);
            ++woken;
        });
        waiters.emplace_back([&, want] {
            SpinHabit habit;
            if (want != 5) {
                habit.spin = LEAST_SPIN;
            }
            told_stopped += !wait_count(count, want, habit);
            ++woken;
        });
        waiters.emplace_back([&, want] {
            SpinHabit habit;
            if (want != 5) {
                habit.spin = LEAST_SPIN;
            }
            wait_value(value, want, habit, nullptr, nullptr);
            ++woken;
        });
    }
    let_waiters_sleep();
    raise_count(count, 4);
    let_waiters_sleep();
    EXPECT_EQ(woken.load(), 0);
    raise_count(count, COUNT_STOPPED);
    raise_value(value, COUNT_STOPPED);
    for (auto& waiter : waiters) {
        waiter.join();
    }
    EXPECT_EQ(woken.load(), 15);
    EXPECT_EQ(told_stopped.load(), 12);
    // A wait begun after the stop returns at once, and says so too.
    EXPECT_FALSE(wait_count(count, 7));
    EXPECT_FALSE(sleep_until_count(count, 7));
}

// A waiter with something to do does it while it waits, and only then: not
// once the value is reached (within the spin, or already).
TEST(GrowingCount, TheIdleCallIsMadeWhileWaitingOnly) {
    const Watchdog watchdog(std::chrono::seconds(60));
    for (bool single : {false, true}) {
        SCOPED_TRACE(single ? "single waiter's value" : "count");
        GrowingCount count;
        std::atomic<std::uint32_t> value{0};
        std::atomic<int> calls{0};
        std::atomic<int> calls_after{0};
        std::atomic<bool> raised{false};
        struct Context {
            std::atomic<int>* calls;
            std::atomic<int>* calls_after;
            std::atomic<bool>* raised;
        } context{&calls, &calls_after, &raised};
        auto idle = [](void* c) {
            auto* context = static_cast<Context*>(c);
            ++*context->calls;
            if (context->raised->load()) {
                ++*context->calls_after;
            }
        };
        SpinHabit habit;
        std::thread waiter([&] {
            if (single) {
                wait_value(value, 1, habit, idle, &context);
            } else {
                EXPECT_TRUE(wait_count(count, 1, idle, &context));
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const int before = calls.load();
        EXPECT_GT(before, 0) << "no idle call in 50 ms of waiting";
        // Then the idle call that may be under way ends, and no other comes.
        raised = true;
        single ? raise_value(value, 1) : raise_count(count, 1);
        waiter.join();
        EXPECT_LE(calls_after.load(), 1);

        calls = 0;
        single ? wait_value(value, 1, habit, idle, &context)
               : static_cast<void>(wait_count(count, 1, idle, &context));
        EXPECT_EQ(calls.load(), 0) << "an idle call for a value already reached";
    }
}

} // namespace
