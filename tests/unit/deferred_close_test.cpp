// The closes left to other threads: once close_before(k) returns, the old
// input of every file below k is closed, whoever took it (the closing
// thread's batch, a worker's few), and at the end every one is. Each
// descriptor is one end of a socket pair, so that the test sees its close
// at the other end (a send there fails with EPIPE).
#include "modes/queue/deferred_close.h"
#include "support/watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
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
        std::vector<Pair> pairs(kFiles);
        for (Pair& pair : pairs) {
            pair = make_pair();
        }
        DeferredCloses closes;
        const bool with_closer = round % 3 != 2;
        if (with_closer) {
            ASSERT_TRUE(start_closer(closes));
        }
        std::atomic<std::size_t> handed{0};
        std::atomic<bool> early{false};
        // A worker that closes a few now and then, as the workers do.
        std::thread helper([&] {
            while (handed.load() < kFiles) {
                close_some(closes, 2);
                std::this_thread::yield();
            }
        });
        // One that waits for the files below each k in turn.
        std::thread waiter([&] {
            for (std::size_t k = 1; k <= kFiles; k += 1 + round % 5) {
                while (handed.load() < k) {
                    std::this_thread::yield();
                }
                close_before(closes, k);
                for (std::size_t i = 0; i < k; ++i) {
                    if (!closed_at_the_other_end(pairs[i])) {
                        early = true;
                    }
                }
            }
        });
        for (std::size_t i = 0; i < kFiles; ++i) {
            defer_close(closes, i, pairs[i].held);
            ++handed;
            if (i % 7 == 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        }
        waiter.join();
        helper.join();
        end_closes(closes);
        EXPECT_FALSE(early) << "close_before returned while an earlier file was open";
        EXPECT_FALSE(closes_outstanding(closes));
        for (std::size_t i = 0; i < kFiles; ++i) {
            EXPECT_TRUE(closed_at_the_other_end(pairs[i])) << i;
            close(pairs[i].other);
        }
    }
}

} // namespace
