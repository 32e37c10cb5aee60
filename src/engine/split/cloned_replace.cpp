#include "engine/split/cloned_replace.h"

#include "common/progress.h"
#include "engine/io/bus_guard.h"
#include "engine/io/mapped_pages.h"
#include "engine/kernel/kernel.h"
#include "engine/split/chunks.h"
#include "engine/split/workers.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <linux/fs.h>
#include <memory>
#include <mutex>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

namespace {

// The unit written over: a page, the block of the file systems that clone.
// A replaced occurrence costs the whole blocks it touches, written from the
// mapping, so that the file system need not read the shared block first.
constexpr std::size_t BLOCK = 4096;

// Blocks written in one call at most, where replaced occurrences touch
// blocks one after the other.
constexpr std::size_t RUN_BLOCKS = 64;

// Starts a worker finds in one chunk at most; the writer finds the rest of a
// chunk with more itself. Bounds the memory of the chunks found ahead.
constexpr std::size_t SLOT_STARTS = 16384;

// Where a replacement changes many blocks, writing them into shared ones
// costs more than writing the output from its start (every 'e' of 256 MiB on
// XFS: 130 ms so, 58 ms by the mapped replacement; docs/performance.md). So
// the clone is not made where the first PROBE_SIZE bytes would change more
// than one block in DENSE_SHARE, and it is given up (the output emptied, for
// the caller to replace the file another way) where the run gets there
// within its first PROBE_CHUNKS chunks, once past PROBE_BLOCKS blocks. The
// progress line is moved on only after those chunks.
constexpr std::size_t PROBE_SIZE = 1 << 20;
constexpr std::size_t PROBE_CHUNKS = 4;
constexpr std::size_t PROBE_BLOCKS = 64;
constexpr std::size_t DENSE_SHARE = 16;

// Chunks found ahead of the one being written, per worker.
constexpr std::size_t AHEAD_PER_WORKER = 4;

// Writes all of bytes at offset at of descriptor.
bool write_at(int descriptor, const std::uint8_t* bytes, std::size_t size, std::size_t at) {
    while (size > 0) {
        const ssize_t done = pwrite(descriptor, bytes, size, static_cast<off_t>(at));
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return false;
        bytes += done;
        size -= static_cast<std::size_t>(done);
        at += static_cast<std::size_t>(done);
    }
    return true;
}

// One chunk's occurrences, found by a worker or by the writer.
struct Slot {
    std::unique_ptr<std::uint32_t[]> starts{new std::uint32_t[SLOT_STARTS]};
    StartChunk chunk;
    std::size_t found = 0;  // starts stored, relative to chunk.from
    std::size_t resume = 0; // the first start not examined yet, relative
    bool complete = false;  // every start of the chunk has been examined
    bool ready = false;     // for the writer to take
    bool failed = false;    // a bus error stopped the worker
};

// Each thread is woken only for what it waits for: a finder for room ahead,
// the writer for the chunk it is at; a wake-up of all of them at every chunk
// cost more than the search itself.
struct Shared {
    std::mutex lock;               // guards everything below and the chunk source
    std::condition_variable room;  // the finders wait for room ahead
    std::condition_variable ready; // the writer waits for its chunk
    ChunkSource chunks;
    std::vector<Slot> slots;
    std::size_t written = 0; // chunks the writer has finished
    int waiting_for_room = 0;
    bool writer_waiting = false;
    bool exhausted = false; // every chunk has been handed out
    bool stop = false;
};

// Finds the starts of slot's chunk from slot.resume on, into its room.
void find_starts(const FastPattern& fast, const FastKernel& kernel, const std::uint8_t* data,
                 std::size_t reach, Slot& slot) {
    const std::uint8_t* const base = data + slot.chunk.from;
    const std::size_t length = slot.chunk.to - slot.chunk.from + reach;
    const auto pattern_length = static_cast<std::size_t>(fast.length);
    slot.found = 0;
    while (slot.resume + pattern_length <= length) {
        if (SLOT_STARTS - slot.found < FAST_FIND_MIN_CAPACITY)
            return;
        slot.found += kernel.find(fast, base, length, slot.resume, slot.starts.get() + slot.found,
                                  SLOT_STARTS - slot.found, &slot.resume);
    }
    slot.complete = true;
}

// The blocks being written over: a run of whole blocks of the input, read
// from the mapping, with the replacements put into them.
struct BlockRun {
    std::unique_ptr<std::uint8_t[]> bytes{new std::uint8_t[RUN_BLOCKS * BLOCK]};
    std::size_t first = 0;  // its first block
    std::size_t blocks = 0; // 0: none held
};

} // namespace

std::int64_t cloned_replace(Scan& scan, const SearchTables& tables, const std::uint8_t* replacement,
                            const std::uint8_t* data, std::size_t size, int input, int output,
                            int threads, bool* cloned) {
    FastPattern fast;
    build_fast_pattern(fast, tables);
    const FastKernel& kernel = fast_kernel();
    const auto length = static_cast<std::size_t>(tables.pattern_length);
    *cloned = false;
    // A first look before anything is made: where the first PROBE_SIZE
    // bytes already change too many blocks, the clone would not pay.
    std::size_t dense_blocks = 0;
    auto probe = [&] {
        const std::size_t probed = std::min(size, PROBE_SIZE);
        std::uint32_t starts[FIND_BATCH];
        std::size_t last_block = SIZE_MAX;
        for (std::size_t resume = 0; resume + length <= probed;) {
            const std::size_t found =
                kernel.find(fast, data, probed, resume, starts, FIND_BATCH, &resume);
            for (std::size_t k = 0; k < found; ++k) {
                const std::size_t block = (starts[k] + length - 1) / BLOCK;
                dense_blocks += block != last_block ? 1 : 0;
                last_block = block;
            }
        }
    };
    if (!run_guarding_bus_errors(probe) ||
        dense_blocks * BLOCK * DENSE_SHARE > std::min(size, PROBE_SIZE))
        return 0;
    *cloned = ioctl(output, FICLONE, input) == 0;
    if (!*cloned)
        return 0;
    // A write into a shared block gives the file a block of its own, and XFS
    // reserves a stretch around it for the writes it expects next (32
    // blocks by default): with a hint of one block, only the blocks written
    // are given out. The output's own hint is put back at the end.
    struct fsxattr hint;
    const bool hinted = ioctl(output, FS_IOC_FSGETXATTR, &hint) == 0;
    if (hinted) {
        struct fsxattr one = hint;
        one.fsx_xflags |= FS_XFLAG_COWEXTSIZE;
        one.fsx_cowextsize = BLOCK;
        ioctl(output, FS_IOC_FSSETXATTR, &one);
    }

    Shared shared;
    start_chunks(shared.chunks, data, size, length, SPLIT_CHUNK_SIZE);
    const std::size_t reach = shared.chunks.reach;
    const int finders = threads > 1 ? threads : 1;
    shared.slots.resize(static_cast<std::size_t>(finders) * AHEAD_PER_WORKER);
    const std::size_t ahead = shared.slots.size();

    // Takes the next chunk into its slot; false when there is none (or the
    // run stops). Under the lock.
    auto take = [&](Slot*& slot) {
        StartChunk chunk;
        if (shared.stop || !next_chunk(shared.chunks, chunk)) {
            if (!shared.exhausted) {
                shared.exhausted = true;
                shared.room.notify_all();
            }
            return false;
        }
        slot = &shared.slots[chunk.index % ahead];
        slot->chunk = chunk;
        slot->found = slot->resume = 0;
        slot->complete = slot->ready = slot->failed = false;
        return true;
    };

    auto finder = [&] {
        for (;;) {
            Slot* slot = nullptr;
            {
                std::unique_lock<std::mutex> held(shared.lock);
                while (!shared.stop && !shared.exhausted &&
                       shared.chunks.chunks >= shared.written + ahead) {
                    ++shared.waiting_for_room;
                    shared.room.wait(held);
                    --shared.waiting_for_room;
                }
                if (!take(slot))
                    return;
            }
            auto find = [&] { find_starts(fast, kernel, data, reach, *slot); };
            const bool whole = run_guarding_bus_errors(find);
            // Its page-table entries, as a search's workers drop theirs (the
            // unmapping at the end then has nothing left to tear down); the
            // writer maps the few blocks it writes again. A chunk the writer
            // goes on finding in is released by the writer.
            if (whole && slot->complete)
                release_mapped_pages(data, slot->chunk.from, slot->chunk.to);
            bool wake = false;
            {
                std::lock_guard<std::mutex> held(shared.lock);
                slot->failed = !whole;
                slot->ready = true;
                wake = shared.writer_waiting && slot->chunk.index == shared.written;
            }
            if (wake)
                shared.ready.notify_one();
        }
    };

    std::int64_t count = 0;
    std::size_t free_from = 0; // no occurrence that starts before it is taken
    BlockRun run;
    bool write_failed = false;
    bool given_up = false;         // too many blocks change: the clone is given up
    std::size_t blocks_loaded = 0; // blocks written over so far
    auto flush = [&] {
        if (run.blocks == 0)
            return true;
        const std::size_t at = run.first * BLOCK;
        const std::size_t bytes = std::min(run.blocks * BLOCK, size - at);
        run.blocks = 0;
        return write_at(output, run.bytes.get(), bytes, at);
    };
    // Puts the replacement of the occurrence at start into the blocks it
    // touches, each read from the mapping when first held.
    auto replace_at = [&](std::size_t start) {
        for (std::size_t at = start; at < start + length;) {
            const std::size_t block = at / BLOCK;
            if (run.blocks == 0 || block >= run.first + run.blocks) {
                if (run.blocks != 0 &&
                    (block != run.first + run.blocks || run.blocks == RUN_BLOCKS))
                    if (!flush())
                        return false;
                if (run.blocks == 0)
                    run.first = block;
                const std::size_t from = block * BLOCK;
                std::uint8_t* const into = run.bytes.get() + run.blocks * BLOCK;
                const std::size_t bytes = std::min(BLOCK, size - from);
                auto load = [&] { std::memcpy(into, data + from, bytes); };
                if (!run_guarding_bus_errors(load)) {
                    scan.read_failed = true;
                    return false;
                }
                ++run.blocks;
                ++blocks_loaded;
            }
            const std::size_t end = std::min(start + length, (block + 1) * BLOCK);
            std::memcpy(run.bytes.get() + (at - run.first * BLOCK), replacement + (at - start),
                        end - at);
            at = end;
        }
        return true;
    };
    // The writer: each chunk in order, found by a worker or else by itself.
    auto writer = [&] {
        for (std::size_t index = 0;; ++index) {
            Slot* slot = nullptr;
            {
                std::unique_lock<std::mutex> held(shared.lock);
                if (shared.chunks.chunks == index) {
                    if (!take(slot))
                        return true;
                } else {
                    slot = &shared.slots[index % ahead];
                    shared.writer_waiting = true;
                    shared.ready.wait(held, [&] { return slot->ready; });
                    shared.writer_waiting = false;
                }
            }
            if (slot->failed) {
                scan.read_failed = true;
                return true;
            }
            const bool found_here = !slot->complete;
            for (;;) {
                for (std::size_t k = 0; k < slot->found; ++k) {
                    const std::size_t start = slot->chunk.from + slot->starts[k];
                    if (start < free_from)
                        continue;
                    ++count;
                    free_from = start + length;
                    if (!replace_at(start))
                        return scan.read_failed; // a bus error, or else a write failed
                    if (index < PROBE_CHUNKS && blocks_loaded >= PROBE_BLOCKS &&
                        blocks_loaded * BLOCK * DENSE_SHARE > start + length) {
                        given_up = true;
                        return true;
                    }
                }
                if (slot->complete)
                    break;
                auto find = [&] { find_starts(fast, kernel, data, reach, *slot); };
                if (!run_guarding_bus_errors(find)) {
                    scan.read_failed = true;
                    return true;
                }
            }
            if (found_here)
                release_mapped_pages(data, slot->chunk.from, slot->chunk.to);
            if (index >= PROBE_CHUNKS)
                progress_read(scan.progress, static_cast<std::int64_t>(slot->chunk.to + reach),
                              count);
            bool wake = false;
            {
                std::lock_guard<std::mutex> held(shared.lock);
                shared.written = index + 1;
                wake = shared.waiting_for_room > 0;
            }
            if (wake)
                shared.room.notify_one();
        }
    };
    auto worker = [&](bool caller) {
        if (!caller) {
            finder();
            return;
        }
        const bool written = writer() && (given_up || flush());
        write_failed = !written;
        {
            std::lock_guard<std::mutex> held(shared.lock);
            shared.stop = true;
        }
        shared.room.notify_all();
    };
    run_workers(threads > 1 ? threads + 1 : 1, worker);
    if (hinted)
        ioctl(output, FS_IOC_FSSETXATTR, &hint);
    if (write_failed)
        return -1;
    if (given_up && !scan.read_failed) {
        // Nothing of the output is kept, and its offset is still at its start.
        if (ftruncate(output, 0) != 0)
            return -1;
        *cloned = false;
        return 0;
    }
    lseek(output, static_cast<off_t>(size), SEEK_SET);
    return count;
}
