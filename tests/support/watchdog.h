// Ends the test process when a test has not finished in time: a thread
// that waits for what never comes must fail the test, not hang the suite.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

struct Watchdog {
    std::mutex lock;
    std::condition_variable changed;
    bool done = false;
    std::thread thread;
    explicit Watchdog(std::chrono::seconds most) {
        thread = std::thread([this, most] {
            std::unique_lock<std::mutex> hold(lock);
            if (!changed.wait_for(hold, most, [this] { return done; })) {
                std::fprintf(stderr, "watchdog: still waiting after %lld s\n",
                             static_cast<long long>(most.count()));
                std::abort();
            }
        });
    }
    ~Watchdog() {
        {
            const std::lock_guard<std::mutex> hold(lock);
            done = true;
        }
        changed.notify_all();
        thread.join();
    }
};
