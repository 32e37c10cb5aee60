/*
 * Counts pattern occurrences by letting workers draw chunks from one shared source until it runs
 * out or a bus error stops one of them. The mutex covers only the drawing; counting runs outside
 * it, and each worker adds its own sum to the shared total once, as it ends. The running counters
 * for the progress line stay out of the result.
 */
#include "engine/split/mapped_scan.h"

#include "engine/io/bus_guard.h"
#include "engine/io/mapped_pages.h"
#include "engine/split/workers.h"

#include <atomic>
#include <cstdint>
#include <mutex>

bool split_count(const FastPattern& fast, const FastKernel& kernel, const std::uint8_t* data,
                 ChunkSource& chunks, const MappedScanOptions& options, std::int64_t* count,
                 const ProgressHook& progress) {
    // Set before the workers start, so read without the lock.
    const std::size_t reach = chunks.reach;
    std::mutex taking; // guards chunks
    std::atomic<bool> failed{false};
    std::atomic<std::int64_t> total{0};
    // For the progress line only: what all workers have counted or skipped
    // so far.
    std::atomic<std::int64_t> bytes_done{0};
    std::atomic<std::int64_t> found_so_far{0};
    ProgressHook counting = progress;
    counting.draws = false;
    auto worker = [&](bool caller) {
        const ProgressHook& hook = caller ? progress : counting;
        std::int64_t found = 0;
        StartChunk chunk;
        auto count_chunk = [&] {
            // With a four-byte pattern and a reach of 3, the starts [0, 100) need 103 bytes: a
            // match at 99 is seen whole, one at 100 falls to the next chunk.
            found += kernel.count(fast, data + chunk.from, chunk.to - chunk.from + reach);
        };
        for (;;) {
            {
                std::lock_guard<std::mutex> held(taking);
                // After a failure the other workers finish the chunk they hold, then stop here.
                if (failed.load(std::memory_order_relaxed) || !next_chunk(chunks, chunk))
                    break;
            }
            const std::int64_t before = found;
            if (!run_guarding_bus_errors(count_chunk)) {
                failed = true;
                break;
            }
            if (hook.progress != nullptr) {
                const auto done = static_cast<std::int64_t>(chunk.skipped + chunk.to - chunk.from);
                const std::int64_t in_chunk = found - before;
                // The last chunk reads reach bytes past its starts.
                progress_read(hook,
                              bytes_done.fetch_add(done) + done + static_cast<std::int64_t>(reach),
                              found_so_far.fetch_add(in_chunk) + in_chunk);
            }
            if (options.release_pages)
                release_mapped_pages(data, chunk.from, chunk.to);
        }
        total += found;
    };
    run_workers(options.threads, worker);
    *count = total;
    return !failed;
}
