#include "engine/first_occurrence.h"

#include "common/cpu_count.h"
#include "common/progress.h"
#include "engine/block/block_scan.h"
#include "engine/dispatch.h"
#include "engine/io/bus_guard.h"
#include "engine/io/mapped_input.h"
#include "engine/io/mapped_pages.h"
#include "engine/io/raw_io.h"
#include "engine/kernel/kernel.h"
#include "engine/split/chunks.h"
#include "engine/split/workers.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <sys/stat.h>

namespace {

constexpr std::size_t NO_CHUNK = std::numeric_limits<std::size_t>::max();

// The first start at or after from of an occurrence wholly inside [data,
// data + length), or length when there is none.
std::size_t first_start(const FastPattern& fast, const FastKernel& kernel, const std::uint8_t* data,
                        std::size_t length) {
    const auto pattern_length = static_cast<std::size_t>(fast.length);
    std::uint32_t starts[FAST_FIND_MIN_CAPACITY];
    std::size_t resume = 0;
    while (resume + pattern_length <= length) {
        if (kernel.find(fast, data, length, resume, starts, FAST_FIND_MIN_CAPACITY, &resume) > 0)
            return starts[0];
    }
    return length;
}

// Reads descriptor window by window until the first occurrence.
// expected_size, when above 0, is the input's size: a short read that
// reaches it is the end, without a last read to find it.
std::int64_t read_first(Scan& scan, const FastPattern& fast, const FastKernel& kernel,
                        int descriptor, std::int64_t expected_size) {
    const std::int64_t pattern_length = fast.length;
    InputWindow window;
    start_window(window, scan_input_buffer(scan));
    std::int64_t next_start = 0; // no occurrence starts before it
    for (;;) {
        const std::size_t got = fill_window(window, descriptor, FAST_READ_SIZE, &scan.read_failed);
        const std::int64_t end = window_end(window);
        const bool at_end =
            got == 0 || (got < FAST_READ_SIZE && expected_size > 0 && end >= expected_size);
        progress_read(scan.progress, end, 0);
        const std::int64_t limit = end - pattern_length + 1;
        if (limit > next_start) {
            const auto length = static_cast<std::size_t>(limit - next_start + pattern_length - 1);
            const std::size_t found =
                first_start(fast, kernel, window_at(window, next_start), length);
            if (found < length)
                return next_start + static_cast<std::int64_t>(found);
            next_start = limit;
        }
        if (at_end) {
            if (end < expected_size)
                scan.read_failed = true; // cut short while it was read
            return -1;
        }
        slide_window(window, next_start);
    }
}

// The first occurrence in a mapped input, its chunks searched in order by
// the workers: each takes the next chunk while no earlier one has found an
// occurrence or met a bus error, so that the answer is the one a search
// from the start would give. Holes are skipped, as in a count. The first
// chunk is searched on this thread before any worker starts: a file that
// changes most often has an occurrence there, and the workers' start and
// join cost more than that chunk's search (about 1 ms for twelve).
std::int64_t mapped_first(Scan& scan, const FastPattern& fast, const FastKernel& kernel,
                          const MappedInput& mapped, int descriptor) {
    const std::uint8_t* const data = mapped.data;
    const auto pattern_length = static_cast<std::size_t>(fast.length);
    // A pattern of zeros is found in the first hole as it is read; skipping
    // the holes would skip its first occurrence.
    const int extents = fast.zeros_only ? -1 : descriptor;
    ChunkSource chunks;
    start_chunks(chunks, data, mapped.size, pattern_length, SPLIT_CHUNK_SIZE, extents,
                 static_cast<std::uint64_t>(mapped.offset));
    const std::size_t reach = chunks.reach;
    std::mutex lock;                  // guards chunks and the three below
    std::size_t found_in = NO_CHUNK;  // the least chunk with an occurrence
    std::size_t failed_in = NO_CHUNK; // the least chunk that met a bus error
    std::size_t first = 0;            // the occurrence of found_in
    std::int64_t bytes_done = 0;      // for the progress line only
    ProgressHook counting = scan.progress;
    counting.draws = false;
    // Searches chunks until the answer is decided, the chunks run out or
    // most chunks have been searched.
    auto search_chunks = [&](bool caller, std::size_t most) {
        const ProgressHook& hook = caller ? scan.progress : counting;
        StartChunk chunk;
        for (std::size_t taken = 0; taken < most; ++taken) {
            {
                std::lock_guard<std::mutex> held(lock);
                const std::size_t decided = found_in < failed_in ? found_in : failed_in;
                if (chunks.chunks > decided || !next_chunk(chunks, chunk))
                    return;
            }
            const std::size_t length = chunk.to - chunk.from + reach;
            std::size_t found = length;
            auto search = [&] { found = first_start(fast, kernel, data + chunk.from, length); };
            const bool whole = run_guarding_bus_errors(search);
            std::int64_t done = 0;
            {
                std::lock_guard<std::mutex> held(lock);
                if (!whole) {
                    failed_in = chunk.index < failed_in ? chunk.index : failed_in;
                    return;
                }
                if (found < length && chunk.index < found_in) {
                    found_in = chunk.index;
                    first = chunk.from + found;
                }
                bytes_done += static_cast<std::int64_t>(chunk.skipped + chunk.to - chunk.from);
                done = bytes_done;
            }
            progress_read(hook, done + static_cast<std::int64_t>(reach), 0);
            release_mapped_pages(data, chunk.from, chunk.to);
        }
    };
    search_chunks(true, 1);
    if (found_in == NO_CHUNK && failed_in == NO_CHUNK && !chunks.done) {
        auto worker = [&](bool caller) { search_chunks(caller, NO_CHUNK); };
        const bool several_chunks = chunks.starts - chunks.next > chunks.chunk_size;
        run_workers(several_chunks ? scan_thread_count(static_cast<std::int64_t>(mapped.size)) : 1,
                    worker);
    }
    if (failed_in < found_in) {
        scan.read_failed = true;
        return -1;
    }
    return found_in == NO_CHUNK ? -1 : static_cast<std::int64_t>(first);
}

// A file that may have holes is mapped whatever its size, as its
// replacement maps it, so that no hole is read; where it cannot be, the
// block engine reads it, giving its holes as zeros.
std::int64_t find_first(Scan& scan, const SearchTables& tables, const FastPattern& fast,
                        const FastKernel& kernel, std::int64_t size, bool holes) {
    const int input = scan.input;
    if (size < 0 || size >= MAP_MINIMUM_SIZE || holes) {
        MappedInput mapped;
        if (map_input(input, mapped, holes ? 1 : MAP_MINIMUM_SIZE)) {
            const std::int64_t found = mapped_first(scan, fast, kernel, mapped, input);
            unmap_unread(mapped);
            return found;
        }
    }
    if (holes)
        return block_first_in_holes(scan, tables);
    return read_first(scan, fast, kernel, input, size);
}

} // namespace

std::int64_t find_first_occurrence(Scan& scan, const SearchTables& tables,
                                   const struct stat* before) {
    scan.read_failed = false;
    FastPattern fast;
    build_fast_pattern(fast, tables);
    const FastKernel& kernel = fast_kernel();
    const bool regular = before != nullptr && S_ISREG(before->st_mode);
    const std::int64_t found =
        find_first(scan, tables, fast, kernel, regular ? before->st_size : -1,
                   regular && may_have_holes(*before));
    if (found < 0 && regular && !scan.read_failed) {
        // Only read, it is reported unchanged: what was read must be the
        // file as it is.
        struct stat after;
        if (fstat(scan.input, &after) != 0 || changed_since(*before, after))
            scan.read_failed = true;
    }
    return found;
}
