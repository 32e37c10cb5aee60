// Counting one buffer on several threads: the occurrences are split by their
// start into chunks that the workers take in turn, so that an occurrence
// across a chunk edge is counted once, by the chunk it starts in.
#pragma once

#include "engine/fast_kernel.h"

#include <cstddef>
#include <cstdint>
#include <system_error>
#include <thread>
#include <vector>

// Workers for one input at most. Measured with bench/split_bench on the
// benchmark machine (see docs/performance.md).
inline constexpr int MAX_SCAN_THREADS = 16;

// Inputs smaller than this are counted on one thread: starting and joining
// the workers costs more than they save.
inline constexpr std::size_t SPLIT_MINIMUM_SIZE = 8 << 20;

// Starts a worker takes at a time: small enough that the workers end
// together (a core that the machine gives to others holds up one chunk, not
// a whole share), large enough that taking one costs nothing.
inline constexpr std::size_t SPLIT_CHUNK_SIZE = 2 << 20;

// The number of occurrences, overlapping ones included, wholly inside
// [data, data + size), counted by threads workers (this thread is one of
// them; 1 means this thread alone) in chunks of chunk_size starts. Returns
// false when a bus error stopped a worker (the mapped data was cut short);
// *count is then incomplete.
bool split_count(const FastPattern& fast, const FastKernel& kernel, const std::uint8_t* data,
                 std::size_t size, int threads, std::int64_t* count,
                 std::size_t chunk_size = SPLIT_CHUNK_SIZE);

// Runs worker() on threads - 1 new threads and on this one, and returns when
// all have returned. Fewer run when the system refuses a new thread.
template <typename Worker> void run_workers(int threads, Worker& worker) {
    std::vector<std::thread> helpers;
    for (int i = 1; i < threads; ++i) {
        try {
            helpers.emplace_back([&worker] { worker(); });
        } catch (const std::system_error&) {
            break; // the others take its chunks
        }
    }
    worker();
    for (std::thread& helper : helpers)
        helper.join();
}
