#include "engine/split/mapped_scan.h"

#include "common/exit.h"
#include "engine/io/bus_guard.h"
#include "engine/io/mapped_pages.h"
#include "engine/kernel/kernel.h"
#include "engine/report.h"
#include "engine/split/workers.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// Matches taken at a time when their windows are shown: each one's block is
// copied out of the mapping first, so that the record is formatted from
// memory that cannot fault (a jump out of the formatting could leave an
// allocation half done).
constexpr std::size_t WINDOW_BATCH = 64;
static_assert(WINDOW_BATCH <= FIND_BATCH && WINDOW_BATCH >= FAST_FIND_MIN_CAPACITY);

// Record bytes a worker gathers before it hands them on. Per chunk in
// flight, one batch waits in its slot and one is being filled, each at most
// a batch and a record (in a string of at most twice that room), and at most
// CHUNKS_AHEAD_PER_WORKER chunks per worker are in flight: the records held
// at once stay under 2 * 12 * 2 * 128 KiB = 6 MiB however many there are
// (4.7 MiB of peak RSS for the 2.7 million records of -b -sthe in 1 GiB).
constexpr std::size_t RECORD_BATCH_SIZE = 64 << 10;

// Chunks a worker may be ahead of the one being written out: two keep every
// worker busy while the writer drains the oldest.
constexpr std::size_t CHUNKS_AHEAD_PER_WORKER = 2;

// The block engine's block k holds the input bytes [k * stride, k * stride +
// BLOCK_SIZE), cut at the end of the input, and finds there exactly the
// matches that start in [k * stride, (k + 1) * stride).
struct Block {
    std::int64_t start;
    std::int64_t end;
};

Block block_of(std::int64_t offset, std::int64_t pattern_length, std::int64_t size) {
    const std::int64_t stride = BLOCK_SIZE - (pattern_length - 1);
    const std::int64_t start = offset / stride * stride;
    return {start, start + BLOCK_SIZE < size ? start + BLOCK_SIZE : size};
}

struct Input {
    const Scan& scan;
    const FastPattern& fast;
    const FastKernel& kernel;
    const std::uint8_t* data;
    std::size_t size;
    bool release_pages;
};

// Formats the records of the matches that start in [from, to), in order,
// appending each one to records and calling emitted(records) after it; a
// false from emitted (the records cannot be written) ends the range there.
// Returns false when a bus error cut the data short (the records before it
// are out).
template <typename Emitted>
bool format_range(const Input& in, std::size_t from, std::size_t to, std::int64_t* count,
                  std::string& records, Emitted emitted) {
    const auto pattern_length = static_cast<std::size_t>(in.fast.length);
    const bool windows = in.scan.records.show_context || in.scan.records.show_hex;
    const std::size_t batch = windows ? WINDOW_BATCH : FIND_BATCH;
    std::uint32_t starts[FIND_BATCH];
    std::uint8_t copies[WINDOW_BATCH][BLOCK_SIZE];
    // The kernel sees the starts [from, to) only, by offsets that fit its
    // 32-bit positions.
    const std::uint8_t* const base = in.data + from;
    const std::size_t length = to - from + pattern_length - 1;
    const auto size = static_cast<std::int64_t>(in.size);
    std::size_t resume = 0;
    while (resume + pattern_length <= length) {
        std::size_t found = 0;
        auto find = [&] {
            found = in.kernel.find(in.fast, base, length, resume, starts, batch, &resume);
            for (std::size_t i = 0; windows && i < found; ++i) {
                const Block block =
                    block_of(static_cast<std::int64_t>(from + starts[i]), in.fast.length, size);
                std::memcpy(copies[i], in.data + block.start,
                            static_cast<std::size_t>(block.end - block.start));
            }
        };
        if (!run_guarding_bus_errors(find))
            return false;
        for (std::size_t i = 0; i < found; ++i) {
            const auto offset = static_cast<std::int64_t>(from + starts[i]);
            const Block block = block_of(offset, in.fast.length, size);
            // Without a window the bytes are not looked at.
            const std::uint8_t* const held = windows ? copies[i] : in.data + block.start;
            format_record(records, in.scan, in.fast.length, block.start, offset - block.start, held,
                          held + (block.end - block.start));
            if (!emitted(records)) {
                *count += static_cast<std::int64_t>(i) + 1;
                return true;
            }
        }
        *count += static_cast<std::int64_t>(found);
    }
    return true;
}

// The records of one run of workers: chunks are taken in order, no further
// ahead of the one being written out than there are slots, and each hands
// its records on in batches through its slot; this thread writes them out
// chunk by chunk.
struct RecordRelay {
    struct Slot {
        std::string bytes;   // whole records, handed on
        bool full = false;   // bytes wait for the writer
        bool done = false;   // and they are the chunk's last
        std::size_t end = 0; // the input bytes the chunk has read, once done
    };
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Slot> slots;       // chunk k uses slots[k % slots.size()]
    ChunkSource* source = nullptr; // taken from under the lock
    bool all_taken = false;        // and then source->chunks is their number
    std::size_t written = 0;       // chunks written out wholly
    bool failed = false;
    // Matches of the chunks formatted so far, for the progress line only.
    std::atomic<std::int64_t> found{0};
};

// Hands the batch of chunk on to its slot once the writer has taken the
// previous one; returns false when the scan has failed meanwhile.
bool hand_on(RecordRelay& relay, std::size_t chunk, std::string& bytes, bool done,
             std::size_t end) {
    RecordRelay::Slot& slot = relay.slots[chunk % relay.slots.size()];
    std::unique_lock<std::mutex> held(relay.lock);
    relay.changed.wait(held, [&] { return relay.failed || !slot.full; });
    if (relay.failed)
        return false;
    slot.bytes.swap(bytes);
    slot.full = true;
    slot.done = done;
    slot.end = end;
    relay.changed.notify_all();
    return true;
}

void relay_worker(RecordRelay& relay, const Input& in, std::atomic<std::int64_t>& total) {
    std::string bytes;
    std::int64_t count = 0;
    // Set before the workers start, so read without the lock.
    const std::size_t reach = relay.source->reach;
    for (;;) {
        StartChunk chunk;
        {
            std::unique_lock<std::mutex> held(relay.lock);
            relay.changed.wait(held, [&] {
                return relay.failed || relay.all_taken ||
                       relay.source->chunks < relay.written + relay.slots.size();
            });
            if (relay.failed || relay.all_taken)
                break;
            if (!next_chunk(*relay.source, chunk)) {
                relay.all_taken = true;
                relay.changed.notify_all();
                break;
            }
        }
        bool going = true;
        auto emitted = [&](const std::string& records) {
            if (going && records.size() >= RECORD_BATCH_SIZE) {
                going = hand_on(relay, chunk.index, bytes, false, 0);
                bytes.clear();
            }
            return going;
        };
        const std::int64_t before = count;
        const bool whole = format_range(in, chunk.from, chunk.to, &count, bytes, emitted);
        relay.found.fetch_add(count - before, std::memory_order_relaxed);
        if (!whole) {
            std::lock_guard<std::mutex> held(relay.lock);
            relay.failed = true;
            relay.changed.notify_all();
            break;
        }
        if (in.release_pages)
            release_mapped_pages(in.data, chunk.from, chunk.to);
        if (!going || !hand_on(relay, chunk.index, bytes, true, chunk.to + reach))
            break;
        bytes.clear();
    }
    total += count;
}

// Writes the chunks' records out in order as they come; returns false when
// a worker failed. A batch the sink cannot write stops the workers too, but
// what they read was whole: true.
bool write_out(RecordRelay& relay, const Scan& scan) {
    std::string bytes;
    for (std::size_t chunk = 0;; ++chunk) {
        RecordRelay::Slot& slot = relay.slots[chunk % relay.slots.size()];
        std::size_t end = 0;
        for (bool done = false; !done;) {
            {
                std::unique_lock<std::mutex> held(relay.lock);
                auto none_left = [&] { return relay.all_taken && chunk >= relay.source->chunks; };
                relay.changed.wait(held, [&] { return relay.failed || slot.full || none_left(); });
                if (relay.failed)
                    return false;
                if (!slot.full)
                    return true;
                bytes.swap(slot.bytes);
                done = slot.done;
                end = slot.end;
                slot.full = false;
                slot.done = false;
                if (done)
                    ++relay.written;
                relay.changed.notify_all();
            }
            // A batch goes out in one call: one call per record made this
            // thread, not the workers, the limit (docs/performance.md, "Tuning constants").
            if (!bytes.empty() && !put_record(scan.sink, bytes.data(), bytes.size())) {
                std::lock_guard<std::mutex> held(relay.lock);
                relay.failed = true;
                relay.changed.notify_all();
                return true;
            }
            bytes.clear();
        }
        progress_read(scan.progress, static_cast<std::int64_t>(end),
                      relay.found.load(std::memory_order_relaxed));
    }
}

} // namespace

std::int64_t mapped_scan(Scan& scan, const SearchTables& tables, const std::uint8_t* data,
                         std::size_t size, const MappedScanOptions& options) {
    FastPattern fast;
    build_fast_pattern(fast, tables);
    const FastKernel& kernel = fast_kernel();
    const auto pattern_length = static_cast<std::size_t>(fast.length);
    // The matches of zero bytes inside a hole are counted without reading
    // it; their records show its bytes, so then every byte is read.
    const bool zeros = fast.zeros_only;
    const bool skip_holes = options.descriptor >= 0 && !(zeros && scan.records.show_location);
    ChunkSource chunks;
    start_chunks(chunks, data, size, pattern_length,
                 options.chunk_size != 0 ? options.chunk_size : SPLIT_CHUNK_SIZE,
                 skip_holes ? options.descriptor : -1, options.file_offset, options.read_ahead);
    // A bare count filters on a third byte where the trial finds it pays
    // (records come from find, which keeps two); the trial reads the data
    // where it is, not a hole.
    if (!scan.records.show_location)
        add_third_filter_byte(fast);
    bool tuned = false;
    // The sample is the data from the first start to be scanned to the end
    // of the range being cut, past the pattern's reach into the hole before
    // it; a file that is all hole has none.
    const std::size_t first = chunks.next > 0 ? chunks.next + chunks.reach : 0;
    const std::size_t sample_from = first < size ? first : size;
    std::size_t sample_end =
        chunks.range_end < chunks.starts ? chunks.range_end + chunks.reach : size;
    sample_end = sample_end < sample_from ? sample_from : sample_end > size ? size : sample_end;
    auto tune = [&] {
        tune_filter_once(fast, kernel, &tuned, static_cast<std::int64_t>(size), data + sample_from,
                         sample_end - sample_from);
    };
    if (!run_guarding_bus_errors(tune)) {
        scan.read_failed = true;
        return 0;
    }
    // The starts skipped in holes are all matches of a pattern of zeros,
    // and none of any other.
    auto with_skipped = [&](std::int64_t count) {
        return zeros ? count + static_cast<std::int64_t>(chunks.skipped) : count;
    };

    std::int64_t count = 0;
    if (!scan.records.show_location) {
        if (!split_count(fast, kernel, data, chunks, options, &count, scan.progress))
            scan.read_failed = true;
        return with_skipped(count);
    }
    const Input in{scan, fast, kernel, data, size, options.release_pages};
    // Workers format, this thread writes out: the sink sees the records of
    // one chunk after another, in order, from one thread.
    RecordRelay relay;
    relay.source = &chunks;
    relay.slots.resize(static_cast<std::size_t>(options.threads) * CHUNKS_AHEAD_PER_WORKER);
    std::atomic<std::int64_t> total{0};
    const bool several_chunks = chunks.starts - chunks.next > chunks.chunk_size;
    if (options.threads > 1 && several_chunks) {
        std::vector<std::thread> workers;
        const HelperThreads helpers;
        for (int i = 0; i < options.threads; ++i) {
            try {
                workers.emplace_back([&, wait = helpers.wait] {
                    adopt_memory_wait(wait);
                    relay_worker(relay, in, total);
                });
            } catch (const std::system_error&) {
                break; // the others take its chunks
            }
        }
        if (!workers.empty()) {
            const bool whole = write_out(relay, scan);
            for (std::thread& worker : workers)
                worker.join();
            if (!whole)
                scan.read_failed = true;
            return with_skipped(total);
        }
    }
    // One thread: each record goes out as soon as it is formatted, in the
    // scan's own record room, which still holds the last record of an
    // earlier file.
    scan.record.clear();
    bool writing = true;
    StartChunk chunk;
    while (writing && next_chunk(chunks, chunk)) {
        auto emitted = [&](std::string& record) {
            writing = put_record(scan.sink, record.data(), record.size());
            record.clear();
            return writing;
        };
        if (!format_range(in, chunk.from, chunk.to, &count, scan.record, emitted)) {
            scan.read_failed = true;
            break;
        }
        if (options.release_pages)
            release_mapped_pages(data, chunk.from, chunk.to);
        progress_read(scan.progress, static_cast<std::int64_t>(chunk.to + chunks.reach), count);
    }
    return with_skipped(count);
}
