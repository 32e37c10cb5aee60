// Counting one buffer on several threads: the occurrences are split by their
// start into chunks that the workers take in turn, so that an occurrence
// across a chunk edge is counted once, by the chunk it starts in.
#pragma once

#include "common/exit.h"
#include "common/progress.h"
#include "engine/fast_kernel.h"
#include "engine/mapped_pages.h"
#include "engine/scan_chunks.h"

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

// How an input held whole in memory is scanned.
struct MappedScanOptions {
    int threads = 1;                           // workers, this thread one of them
    std::size_t chunk_size = SPLIT_CHUNK_SIZE; // starts a worker takes at a time
    // The data is a file mapping whose pages may be released once read
    // (release_mapped_pages).
    bool release_pages = false;
    // The file the data is mapped from, asked where its holes are, and the
    // file offset of the data's first byte; -1 when every byte is read.
    int descriptor = -1;
    std::uint64_t file_offset = 0;
    // The mapping reads no page around a fault (MappedInput::holes_zeroed):
    // each chunk's pages are asked for as it is handed out.
    bool read_ahead = false;
};

// The number of occurrences that start in the chunks handed out by chunks,
// in data (the input from its first byte), counted by options.threads
// workers. Returns false when a bus error stopped a worker (the mapped data
// was cut short); *count is then incomplete. Each chunk's pages are released
// as soon as it is counted when options.release_pages. progress hears of
// every chunk counted; only this thread's own chunks may draw the line, the
// workers only count.
bool split_count(const FastPattern& fast, const FastKernel& kernel, const std::uint8_t* data,
                 ChunkSource& chunks, const MappedScanOptions& options, std::int64_t* count,
                 const ProgressHook& progress = {});

// Runs worker(false) on threads - 1 new threads and worker(true) on this
// one, and returns when all have returned. Fewer run when the system refuses
// a new thread.
template <typename Worker> void run_workers(int threads, Worker& worker) {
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
