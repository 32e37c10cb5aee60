// The closes left to other threads: once close_before(k) returns, the old
// input of every file below k is closed, whoever took it (the closing
// thread, a worker's few), and at the end every one is; a stop ends the
// wait. Each
// descriptor is one end of a socket pair, so that the test sees its close
// at the other end (a send there fails with EPIPE).
#include "modes/queue/deferred_close.h"
#include "support/watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct Pair {
    int held = -1;  // handed over to be closed
    int other = -1; // kept by the test
};

Pair make_pair() {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) {
        throw std::runtime_error("socketpair failed");
    }
    return {ends[0], ends[1]};
}

bool closed_at_the_other_end(const Pair& pair) {
    const char byte = 0;
    return send(pair.other, &byte, 1, MSG_NOSIGNAL) < 0 && errno == EPIPE;
}

TEST(DeferredCloses, CloseBeforeReturnsOnceEveryEarlierFileIsClosed) {
    const Watchdog watchdog(std::chrono::seconds(120));
    constexpr std::size_t kFiles = 64;
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        // Every fifth file leaves nothing to close.
        std::vector<Pair> pairs(kFiles);
        for (std::size_t i = 0; i < kFiles; ++i) {
            if (i % 5 != 4) {
                pairs[i] = make_pair();
            }
        }
        auto closes = std::make_unique<DeferredCloses>();
        std::atomic<std::size_t> handed{0};
        std::atomic<bool> early{false};
        // A thread that only closes, in two rounds of three.
        std::thread closer;
        if (round % 3 != 2) {
            closer = std::thread([&] { close_until_stopped(*closes); });
        }
        // A worker that closes a few now and then, as the workers do.
        std::thread helper([&] {
            while (handed.load() < kFiles) {
                close_some(*closes, UINT32_MAX, 2);
                std::this_thread::yield();
            }
        });
        // One that waits for the files below each k in turn.
        std::thread waiter([&] {
            for (std::size_t k = 1; k <= kFiles; k += 1 + round % 5) {
                while (handed.load() < k) {
                    std::this_thread::yield();
                }
                if (!close_before(*closes, static_cast<std::uint32_t>(k))) {
                    early = true;
                }
                for (std::size_t i = 0; i < k; ++i) {
                    if (pairs[i].held >= 0 && !closed_at_the_other_end(pairs[i])) {
                        early = true;
                    }
                }
            }
        });
        for (std::size_t i = 0; i < kFiles; ++i) {
            hand_over(*closes, static_cast<std::uint32_t>(i), pairs[i].held);
            ++handed;
            if (i % 7 == 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        }
        waiter.join();
        helper.join();
        EXPECT_TRUE(close_before(*closes, kFiles));
        // The queue's stop.
        raise_count(closes->closed, COUNT_STOPPED);
        raise_count(closes->handed, COUNT_STOPPED);
        if (closer.joinable()) {
            closer.join();
        }
        close_all(*closes);
        EXPECT_FALSE(early) << "close_before returned while an earlier file was open";
        for (std::size_t i = 0; i < kFiles; ++i) {
            if (pairs[i].held >= 0) {
                EXPECT_TRUE(closed_at_the_other_end(pairs[i])) << i;
                close(pairs[i].other);
            }
        }
    }
}

// A wait for the files below k to be closed, while one of them is not
// finished yet, ends with the stop of the run, whether it came before the
// wait or during it.
TEST(DeferredCloses, AStopWakesAWaiterOnAClose) {
    const Watchdog watchdog(std::chrono::seconds(60));
    for (bool sleeper : {false, true}) {
        SCOPED_TRACE(sleeper ? "asleep" : "spinning");
        auto closes = std::make_unique<DeferredCloses>();
        const Pair first = make_pair();
        hand_over(*closes, 0, first.held);
        hand_over(*closes, 1, -1);
        std::atomic<bool> returned{false};
        bool result = true;
        std::thread waiter([&] {
            result = close_before(*closes, 3);
            returned = true;
        });
        // Long enough that the waiter, past its spin, sleeps.
        std::this_thread::sleep_for(sleeper ? std::chrono::milliseconds(20)
                                            : std::chrono::microseconds(0));
        EXPECT_FALSE(returned.load());
        raise_count(closes->closed, COUNT_STOPPED);
        waiter.join();
        EXPECT_FALSE(result) << "the stop is told";
        close_all(*closes);
        EXPECT_TRUE(closed_at_the_other_end(first));
        close(first.other);
    }
}

} // namespace
