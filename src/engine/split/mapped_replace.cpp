#include "engine/split/mapped_replace.h"

#include "common/exit.h"
#include "common/progress.h"
#include "engine/io/bus_guard.h"
#include "engine/io/data_extents.h"
#include "engine/io/extent_walk.h"
#include "engine/io/mapped_pages.h"
#include "engine/io/raw_io.h"
#include "engine/io/stored_output.h"
#include "engine/kernel/kernel.h"
#include "engine/rewrite/chunk_rewrite.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// The bytes one chunk's output may hold in memory, whatever the lengths:
// a chunk holds fewer match starts the more a replacement is longer than
// the search bytes (a 1-byte pattern replaced by 128 bytes: 1/129 of it in
// starts). On one thread a chunk is made in the scan's write buffer; split
// across workers, each chunk costs two hand-overs between threads (a
// wake-up each, tens of microseconds on a loaded machine), so the chunks
// are larger there.
constexpr std::size_t CHUNK_OUTPUT_SIZE = FAST_WRITE_SIZE;
constexpr std::size_t SHARED_CHUNK_OUTPUT_SIZE = 1 << 20;

// Room beyond a shared chunk's output size, for the pattern's reach past
// the chunk's last start and the replacement after it: with it a chunk
// whose replacement is no longer than the search bytes holds a whole
// SHARED_CHUNK_OUTPUT_SIZE of starts, and one that doubles them half of it.
// The chunk sizes are powers of two, so without it they would be half that.
constexpr std::size_t SHARED_CHUNK_ROOM = SHARED_CHUNK_OUTPUT_SIZE + 4 * MAX_PATTERN;
static_assert(SHARED_CHUNK_ROOM <= CHUNK_OUTPUT_MOST, "a chunk's pieces are bounded for it");

// Output bytes written out at least, beyond those whose write-back has been
// started, before a worker starts theirs (ReplaceTarget::early_write_back):
// a few chunks, so that the calls stay few.
constexpr std::uint64_t WRITE_BACK_STEP = 4 << 20;

// Chunks made ahead and waiting for the writer, beyond one per worker: the
// writer is the slower side (it writes every byte), so a few spares keep it
// busy, and more would only hold memory.
constexpr std::size_t SPARE_CHUNKS = 2;

constexpr std::size_t NONE = static_cast<std::size_t>(-1);

// The rewrite of the mapping's chunks, and what is asked of the kernel about
// the input's pages and the output as they go.
struct Context {
    RewriteContext rewrite;
    bool read_ahead = false;    // each chunk's data is asked for before it is read
    bool release_pages = false; // ReplaceTarget::release_pages
    int write_back = -1;        // the output, with ReplaceTarget::early_write_back
};

// Asks the kernel for the pages the rewrite of plan reads, where the mapping
// reads no page around a fault (ReplaceTarget::read_ahead).
void advise_chunk(const Context& c, const ChunkPlan& plan) {
    if (c.read_ahead) {
        const std::size_t end = std::max(plan.data_to, plan.starts_to + c.rewrite.length - 1);
        advise_mapped_pages(c.rewrite.data, plan.starts_from, std::min(end, c.rewrite.size),
                            MADV_WILLNEED);
    }
}

// Cuts the input into chunks, in order: the match starts that can touch data
// (all of them, unless the file system tells where its holes are and a
// search byte is not zero: a hole only holds zero bytes), at most
// chunk_starts per chunk, and the holes between them.
struct Planner {
    std::size_t length = 0;
    std::size_t size = 0;
    std::size_t starts = 0; // positions an occurrence may start at
    std::size_t chunk_starts = 0;
    // The input's data; a hole shorter than the search bytes between two
    // extents is data, since every start in it reaches the data after it.
    ExtentWalk extents;
    std::uint64_t file_offset = 0;
    std::size_t region_at = 0; // the next start of the current region
    std::size_t region_to = 0;
    std::size_t region_data = 0; // where its data begins
    std::size_t data_end = 0;    // the end of the last data extent seen
    std::size_t next_from = 0;
    bool done = false;
};

// Moves to the next run of starts that can touch data; false when none is
// left.
bool next_region(Planner& p) {
    const std::size_t reach = p.length - 1;
    for (DataExtent extent; next_extent(p.extents, extent);) {
        p.data_end = static_cast<std::size_t>(extent.end);
        const auto start = static_cast<std::size_t>(extent.start);
        const std::size_t from = std::max(start > reach ? start - reach : 0, p.next_from);
        const std::size_t to = std::min(static_cast<std::size_t>(extent.end), p.starts);
        // Past the last start only where the data ends is wanted.
        if (from < to) {
            p.region_at = from;
            p.region_to = to;
            p.region_data = std::max(from, start);
            return true;
        }
    }
    return false;
}

// The next chunk in input order; false once the whole input is planned.
bool next_plan(Planner& p, ChunkPlan& plan) {
    if (p.done)
        return false;
    if (p.region_at >= p.region_to && !next_region(p)) {
        // What follows the last start: data up to the last extent's end,
        // then the hole that ends the file.
        p.done = true;
        const std::size_t data_to = std::clamp(p.data_end, p.next_from, p.size);
        plan = {p.next_from, p.next_from, p.next_from, data_to, p.size};
        return true;
    }
    // Chunks end on multiples of their size in file offsets: a huge page
    // of the mapping is never shared by two chunks (mapped_pages.h).
    const std::size_t to =
        aligned_chunk_end(p.file_offset, p.region_at, p.chunk_starts, p.region_to);
    plan = {p.next_from, p.region_at, to, to, to, std::max(p.region_at, p.region_data)};
    p.region_at = to;
    p.next_from = to;
    return true;
}

void start_planner(Planner& p, const Context& c, const ReplaceTarget& target,
                   std::size_t chunk_size, std::size_t output_room) {
    p.length = c.rewrite.length;
    p.size = c.rewrite.size;
    p.starts = c.rewrite.size >= c.rewrite.length ? c.rewrite.size - c.rewrite.length + 1 : 0;
    // The chunk's output stays within output_room.
    const std::size_t most = chunk_starts_most(c.rewrite, output_room);
    // Unless told, a power of two, which divides a huge page or is a
    // multiple of one.
    std::size_t power = 1;
    while (power * 2 <= most)
        power *= 2;
    p.chunk_starts = chunk_size == 0 ? power : std::min(chunk_size, most);
    p.file_offset = static_cast<std::uint64_t>(target.input_offset);
    // A pattern of zero bytes matches inside holes: every start is looked at.
    const int descriptor = c.rewrite.fast.zeros_only ? -1 : target.input;
    // No start at all: only the closing chunk, the whole input as data.
    p.data_end = p.starts == 0 ? p.size : 0;
    start_extent_walk(p.extents, descriptor, p.file_offset, 0, p.starts == 0 ? 0 : p.size,
                      p.length);
}

// The writer's part for one chunk rewritten ahead from its own first start:
// what the chunks before it left (entry) decides how much of it stands.
// Returns false once writing or reading failed.
bool write_resolved(const Context& c, StoredOutput& output, const ChunkPlan& plan,
                    const ChunkOutput& own, ChunkOutput& again, std::size_t entry,
                    std::int64_t* count, std::size_t* exit) {
    if (own.first_take == NO_TAKE || entry <= own.first_take) {
        // The bytes before the first replacement are the input's: the ones
        // an earlier replacement took are left out.
        const std::size_t skip = std::min(std::max(entry, own.from), own.exit) - own.from;
        *count += own.count;
        *exit = std::max(entry, own.exit);
        return write_chunk(output, own, skip);
    }
    std::size_t meeting = 0;
    std::int64_t own_before = 0;
    bool met = false;
    ChunkPlan part = {entry,
                      entry,
                      std::max(plan.starts_to, entry),
                      std::max(plan.data_to, entry),
                      std::max(plan.to, entry),
                      plan.data_from};
    auto rewrite = [&] {
        met = find_meeting(c.rewrite, plan, own, entry, &meeting, &own_before);
        if (met)
            part = {entry, entry, meeting, meeting, meeting, plan.data_from};
        rewrite_chunk(c.rewrite, part, entry, again);
    };
    if (!run_guarding_bus_errors(rewrite)) {
        output.read_failed = true;
        return false;
    }
    if (!write_chunk(output, again, 0))
        return false;
    *count += again.count;
    if (!met) {
        *exit = again.exit;
        return true;
    }
    // The chunk's own output from the meeting on: its offset there is the
    // input bytes before it, less what its replacements before it changed.
    const auto length_change = static_cast<std::int64_t>(c.rewrite.replacement_length) -
                               static_cast<std::int64_t>(c.rewrite.length);
    const auto skip = static_cast<std::size_t>(static_cast<std::int64_t>(meeting - own.from) +
                                               own_before * length_change);
    *count += own.count - own_before;
    *exit = own.exit;
    return write_chunk(output, own, skip);
}

// The result once every chunk is written: the output's end made, a read
// error (the input cut short) told apart from a failed write.
std::int64_t finish_replacement(Scan& scan, StoredOutput& output, std::int64_t count) {
    const bool finished = finish_stored_output(output);
    if (output.read_failed) {
        scan.read_failed = true;
        return count;
    }
    return finished ? count : -1;
}

// bytes: room for the output of the planner's chunks.
std::int64_t replace_on_this_thread(Scan& scan, const Context& c, Planner& planner,
                                    StoredOutput& output, std::uint8_t* bytes) {
    ChunkOutput out;
    out.bytes = bytes;
    std::int64_t count = 0;
    std::size_t entry = 0;
    for (ChunkPlan plan; next_plan(planner, plan);) {
        advise_chunk(c, plan);
        auto rewrite = [&] { rewrite_chunk(c.rewrite, plan, entry, out); };
        if (!run_guarding_bus_errors(rewrite)) {
            scan.read_failed = true;
            return count;
        }
        count += out.count;
        entry = out.exit;
        // What has been read is shown before it is written, as a read loop
        // shows it.
        progress_read(scan.progress, static_cast<std::int64_t>(entry), count);
        if (!write_chunk(output, out, 0))
            break;
    }
    return finish_replacement(scan, output, count);
}

// The chunks of one run of workers: taken in input order, no further ahead
// of the one being written out than there are slots.
struct ChunkRelay {
    struct Slot {
        ChunkPlan plan;
        ChunkOutput out;
        bool full = false;
    };
    std::mutex lock;
    // Two conditions, so that a change wakes only those it concerns: a
    // worker for each slot written out, the writer when a chunk is ready. A
    // wake-up of every thread at every chunk would cost more than the
    // chunk's rewrite.
    std::condition_variable slot_free;
    std::condition_variable chunk_ready;
    std::vector<Slot> slots; // chunk k uses slots[k % slots.size()]
    std::vector<OwnedBuffer> buffers;
    Planner* planner = nullptr;
    std::size_t next_chunk = 0; // the next one a worker takes
    std::size_t chunks = NONE;  // known once the planner is done
    std::size_t written = 0;    // chunks written out wholly
    bool failed = false;        // a worker could not read, or the writer stopped
    // With release_pages, the input before written_to (the end of the last
    // chunk written out) is read by no one any more, and the workers give
    // back its page-table entries up to released_to as they take chunks;
    // otherwise the writer's unmap at the end would tear them all down on
    // the one thread that bounds the run.
    bool release_pages = false;
    std::size_t written_to = 0;
    std::size_t released_to = 0;
    // With Context::write_back, the output bytes written out, and those
    // whose write-back a worker has started.
    std::uint64_t output_written = 0;
    std::uint64_t write_back_started = 0;
};

// The input [*from, *to) that a worker is to release before its next
// chunk, taken under the relay's lock: up to the last whole huge page before
// written_to. Empty (*from == *to) when there is none yet.
void take_release(ChunkRelay& relay, const Context& c, std::size_t* from, std::size_t* to) {
    *from = *to = relay.released_to;
    if (!relay.release_pages || relay.written_to - relay.released_to < HUGE_PAGE)
        return;
    const AddressRange range = released_range(c.rewrite.data, relay.released_to, relay.written_to);
    if (range.begin < range.end) {
        *to = range.end - reinterpret_cast<std::uintptr_t>(c.rewrite.data);
        relay.released_to = *to;
    }
}

// The output bytes [*from, *to) whose write-back a worker is to start
// before its next chunk, taken under the relay's lock; empty while fewer
// than WRITE_BACK_STEP are owed.
void take_write_back(ChunkRelay& relay, const Context& c, std::uint64_t* from, std::uint64_t* to) {
    *from = *to = relay.write_back_started;
    if (c.write_back >= 0 && relay.output_written - relay.write_back_started >= WRITE_BACK_STEP) {
        *to = relay.output_written;
        relay.write_back_started = *to;
    }
}

void relay_worker(ChunkRelay& relay, const Context& c) {
    for (;;) {
        std::size_t chunk;
        ChunkPlan plan;
        std::size_t release_from = 0;
        std::size_t release_to = 0;
        std::uint64_t write_back_from = 0;
        std::uint64_t write_back_to = 0;
        {
            std::unique_lock<std::mutex> held(relay.lock);
            relay.slot_free.wait(held, [&] {
                return relay.failed || relay.chunks != NONE ||
                       relay.next_chunk < relay.written + relay.slots.size();
            });
            if (relay.failed || relay.chunks != NONE)
                return;
            if (!next_plan(*relay.planner, plan)) {
                relay.chunks = relay.next_chunk;
                held.unlock();
                relay.slot_free.notify_all();
                relay.chunk_ready.notify_one();
                return;
            }
            chunk = relay.next_chunk++;
            take_release(relay, c, &release_from, &release_to);
            take_write_back(relay, c, &write_back_from, &write_back_to);
        }
        if (release_from < release_to)
            release_mapped_pages(c.rewrite.data, release_from, release_to);
        // Only a start: the bytes are written already, and whether they
        // reach the disk is the write-back's affair, as without this call.
        if (write_back_from < write_back_to)
            (void)sync_file_range(c.write_back, static_cast<off_t>(write_back_from),
                                  static_cast<off_t>(write_back_to - write_back_from),
                                  SYNC_FILE_RANGE_WRITE);
        ChunkRelay::Slot& slot = relay.slots[chunk % relay.slots.size()];
        advise_chunk(c, plan);
        // Rewritten from its own first start: the writer settles the rest.
        auto rewrite = [&] { rewrite_chunk(c.rewrite, plan, plan.from, slot.out); };
        const bool whole = run_guarding_bus_errors(rewrite);
        {
            std::lock_guard<std::mutex> held(relay.lock);
            if (!whole) {
                relay.failed = true;
            } else {
                slot.plan = plan;
                slot.full = true;
            }
        }
        // Told once the lock is let go, so that the thread woken does not
        // wait for it at once.
        if (!whole)
            relay.slot_free.notify_all();
        relay.chunk_ready.notify_one();
        if (!whole)
            return;
    }
}

// again: room for the output of the planner's chunks, where the writer
// rewrites a chunk whose output made ahead does not stand from its start.
std::int64_t replace_on_workers(Scan& scan, const Context& c, Planner& planner,
                                StoredOutput& output, int threads, std::uint8_t* again_bytes) {
    ChunkRelay relay;
    relay.planner = &planner;
    relay.release_pages = c.release_pages;
    relay.slots.resize(static_cast<std::size_t>(threads) + SPARE_CHUNKS);
    for (ChunkRelay::Slot& slot : relay.slots) {
        relay.buffers.emplace_back(
            static_cast<std::uint8_t*>(std::malloc(SHARED_CHUNK_ROOM + FAST_SLACK)));
        if (!relay.buffers.back())
            return replace_on_this_thread(scan, c, planner, output, again_bytes);
        slot.out.bytes = relay.buffers.back().get();
    }
    std::vector<std::thread> workers;
    const HelperThreads helpers;
    for (int i = 0; i < threads; ++i) {
        try {
            workers.emplace_back([&, wait = helpers.wait] {
                adopt_memory_wait(wait);
                relay_worker(relay, c);
            });
        } catch (const std::system_error&) {
            break; // the others take its chunks
        }
    }
    if (workers.empty())
        return replace_on_this_thread(scan, c, planner, output, again_bytes);

    ChunkOutput again;
    again.bytes = again_bytes;
    std::int64_t count = 0;
    std::size_t entry = 0;
    bool worker_failed = false;
    for (std::size_t chunk = 0;; ++chunk) {
        ChunkRelay::Slot& slot = relay.slots[chunk % relay.slots.size()];
        {
            std::unique_lock<std::mutex> held(relay.lock);
            relay.chunk_ready.wait(held, [&] {
                return relay.failed || slot.full || (relay.chunks != NONE && chunk >= relay.chunks);
            });
            if (relay.failed) {
                worker_failed = true;
                break;
            }
            if (!slot.full)
                break; // every chunk is written
        }
        progress_read(scan.progress, static_cast<std::int64_t>(slot.out.exit),
                      count + slot.out.count);
        const bool ok =
            write_resolved(c, output, slot.plan, slot.out, again, entry, &count, &entry);
        {
            std::lock_guard<std::mutex> held(relay.lock);
            // A later chunk's rewrite reads from that chunk's start on; a
            // kernel copy still owed that goes through memory maps its pages
            // again.
            relay.written_to = slot.plan.to;
            relay.output_written = output.position;
            slot.full = false;
            relay.written = chunk + 1;
            if (!ok)
                relay.failed = true;
        }
        if (!ok) {
            relay.slot_free.notify_all();
            break;
        }
        relay.slot_free.notify_one();
    }
    for (std::thread& worker : workers)
        worker.join();
    if (worker_failed) {
        scan.read_failed = true;
        return count;
    }
    return finish_replacement(scan, output, count);
}

} // namespace

std::int64_t mapped_replace(Scan& scan, const SearchTables& tables, const std::uint8_t* replacement,
                            std::uint16_t replacement_length, const std::uint8_t* data,
                            std::size_t size, const ReplaceTarget& target, int threads,
                            std::size_t chunk_size) {
    Context c;
    start_rewrite(c.rewrite, tables, replacement, replacement_length);
    c.rewrite.data = data;
    c.rewrite.size = size;
    c.rewrite.copy_pieces = target.kernel_copy;
    c.read_ahead = target.read_ahead;
    c.release_pages = target.release_pages;
    c.write_back = target.early_write_back ? target.output : -1;
    // The filter is tried on data, not on a hole's zeros: on the first data
    // extent where the file system tells.
    std::size_t sample_from = 0;
    std::size_t sample_to = size;
    DataExtent first;
    const auto file_offset = static_cast<std::uint64_t>(target.input_offset);
    if (target.input >= 0 &&
        next_data_extent(target.input, file_offset, file_offset + size, first)) {
        sample_from = static_cast<std::size_t>(first.start - file_offset);
        sample_to = static_cast<std::size_t>(first.end - file_offset);
    }
    bool tuned = false;
    auto tune = [&] {
        if (c.read_ahead)
            advise_mapped_pages(data, sample_from,
                                std::min(sample_to, sample_from + FILTER_SAMPLE_SIZE),
                                MADV_WILLNEED);
        tune_filter_once(c.rewrite.fast, *c.rewrite.kernel, &tuned, static_cast<std::int64_t>(size),
                         data + sample_from, sample_to - sample_from);
    };
    if (!run_guarding_bus_errors(tune)) {
        scan.read_failed = true;
        return 0;
    }

    StoredOutput output;
    output.descriptor = target.output;
    output.input = target.kernel_copy ? target.input : -1;
    output.input_offset = target.input_offset;
    output.data = data;
    output.size = size;
    output.owned_output = target.owned_output;
    output.bounce = scan_input_buffer(scan);

    Planner planner;
    if (threads > 1) {
        OwnedBuffer again(static_cast<std::uint8_t*>(std::malloc(SHARED_CHUNK_ROOM + FAST_SLACK)));
        if (again) {
            start_planner(planner, c, target, chunk_size, SHARED_CHUNK_ROOM);
            return replace_on_workers(scan, c, planner, output, threads, again.get());
        }
    }
    start_planner(planner, c, target, chunk_size, CHUNK_OUTPUT_SIZE);
    return replace_on_this_thread(scan, c, planner, output, scan_write_buffer(scan));
}
