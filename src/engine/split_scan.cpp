/*
 * Counts pattern occurrences in one buffer by letting workers claim chunks of start positions from
 * a shared atomic index. Each worker sums its own matches and adds them to the total once, when it
 * ends. A bus error in one worker sets a flag that stops the others at their next claim, and the
 * count is then partial. Pages lying wholly inside a counted chunk can be dropped as the scan
 * goes.
 */
#include "engine/split_scan.h"

#include "engine/bus_guard.h"

#include <atomic>
#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>

bool split_count(const FastPattern& fast, const FastKernel& kernel, const std::uint8_t* data,
                 std::size_t size, int threads, std::int64_t* count, std::size_t chunk_size,
                 bool release_pages, const ProgressHook& progress) {
    const auto pattern_length = static_cast<std::size_t>(fast.length);
    *count = 0;
    if (size < pattern_length)
        return true;
    // The check above keeps this unsigned subtraction from wrapping; 10 bytes and a pattern of 3
    // give 8 starts.
    const std::size_t starts = size - pattern_length + 1;
    std::atomic<std::size_t> next_chunk{0};
    std::atomic<bool> failed{false};
    std::atomic<std::int64_t> total{0};
    // For the progress line only: what all workers have counted so far.
    std::atomic<std::int64_t> bytes_done{0};
    std::atomic<std::int64_t> found_so_far{0};
    ProgressHook counting = progress;
    counting.draws = false;
    auto worker = [&](bool caller) {
        const ProgressHook& hook = caller ? progress : counting;
        std::int64_t found = 0;
        auto count_chunks = [&] {
            for (;;) {
                const std::size_t from = next_chunk.fetch_add(1) * chunk_size;
                if (from >= starts || failed.load(std::memory_order_relaxed))
                    return;
                // Comparing with what is left clips the last chunk: 8 starts in chunks of 5 give 0
                // to 5, then 5 to 8.
                const std::size_t to = starts - from < chunk_size ? starts : from + chunk_size;
                const std::int64_t in_chunk =
                    kernel.count(fast, data + from, to - from + pattern_length - 1);
                found += in_chunk;
                if (hook.progress != nullptr) {
                    const auto done = static_cast<std::int64_t>(to - from);
                    // The last chunk reads pattern_length - 1 bytes past its starts.
                    const auto tail = static_cast<std::int64_t>(pattern_length - 1);
                    progress_read(hook, bytes_done.fetch_add(done) + done + tail,
                                  found_so_far.fetch_add(in_chunk) + in_chunk);
                }
                if (release_pages)
                    release_mapped_pages(data, from, to);
            }
        };
        if (!run_guarding_bus_errors(count_chunks))
            failed = true;
        total += found;
    };
    run_workers(threads, worker);
    *count = total;
    return !failed;
}

void release_mapped_pages(const std::uint8_t* data, std::size_t from, std::size_t to) {
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    // Rounds begin up and end down, so pages shared with a neighbouring chunk stay: with 4096-byte
    // pages, addresses 5000 to 13000 release 8192 to 12288.
    const std::uintptr_t begin =
        (reinterpret_cast<std::uintptr_t>(data + from) + page - 1) / page * page;
    const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(data + to) / page * page;
    if (begin < end)
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}
