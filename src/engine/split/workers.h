// The workers that one input held whole in memory is split across: how many
// there are, how much each takes at a time, and how they are started.
#pragma once

#include "common/exit.h"
#include "engine/io/mapped_pages.h"

#include <cstddef>
#include <cstdint>
#include <system_error>
#include <thread>
#include <vector>

// Workers for one input at most: beyond this the memory bus is full and more
// workers gain nothing (docs/performance.md, "Tuning constants").
inline constexpr int MAX_SCAN_THREADS = 12;

// Input bytes per worker: a worker costs its start and join, which pays
// only for a few MiB of scan. With fewer than two shares the input is
// counted on one thread (docs/performance.md, "Tuning constants").
inline constexpr std::size_t WORKER_SHARE_SIZE = 4 << 20;

// Starts a worker takes at a time: small enough that the workers end
// together (a core that the machine gives to others holds up one chunk, not
// a whole share), large enough that taking one costs nothing; and one huge
// page, so that each chunk is released whole (mapped_pages.h).
inline constexpr std::size_t SPLIT_CHUNK_SIZE = HUGE_PAGE;

// Workers for one input of size bytes held in memory: one per
// WORKER_SHARE_SIZE bytes, but no more than the usable CPUs and no more
// than MAX_SCAN_THREADS; 1 for a small input or a single CPU.
int scan_thread_count(std::int64_t size);

// Runs worker(false) on threads - 1 new threads and worker(true) on this
// one, and returns when all have returned. Fewer run when the system refuses
// a new thread.
template <typename Worker> void run_workers(int threads, Worker& worker) {
    if (threads <= 1) {
        worker(true); // no helper to wait for: a failed allocation may unwind
        return;
    }
    std::vector<std::thread> helpers;
    const HelperThreads held;
    for (int i = 1; i < threads; ++i) {
        try {
            helpers.emplace_back([&worker, wait = held.wait] {
                adopt_memory_wait(wait);
                worker(false);
            });
        } catch (const std::system_error&) {
            break; // the others take its chunks
        }
    }
    worker(true);
    for (std::thread& helper : helpers)
        helper.join();
}
