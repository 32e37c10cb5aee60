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

// Unchanged stretches at least this long are copied by the kernel rather
// than through memory. Chosen by reasoning: a call costs a microsecond or
// two, about what copying 16 KiB costs, and below a quarter of a chunk the
// stretches are the text between matches, which gathers with them.
constexpr std::size_t KERNEL_COPY_MINIMUM = 64 << 10;

// Output bytes written out at least, beyond those whose write-back has been
// started, before a worker starts theirs (ReplaceTarget::early_write_back):
// a few chunks, so that the calls stay few.
constexpr std::uint64_t WRITE_BACK_STEP = 4 << 20;

// Chunks made ahead and waiting for the writer, beyond one per worker: the
// writer is the slower side (it writes every byte), so a few spares keep it
// busy, and more would only hold memory.
constexpr std::size_t SPARE_CHUNKS = 2;

constexpr std::size_t NONE = static_cast<std::size_t>(-1);

// One run of output bytes of a chunk: written from the chunk's bytes, copied
// unchanged from the input, or a hole of the input.
struct Piece {
    enum class Kind : std::uint8_t { literal, copy, hole };
    Kind kind;
    std::size_t from; // literal: offset in the chunk's bytes; copy: input offset
    std::size_t length;
};

// A chunk's pieces: at most one hole before its starts and one after its
// data, copies of at least KERNEL_COPY_MINIMUM input bytes each out of at
// most SHARED_CHUNK_ROOM + MAX_PATTERN, and a literal run between any two.
constexpr std::size_t MAX_PIECES = 2 * (SHARED_CHUNK_ROOM / KERNEL_COPY_MINIMUM + 2) + 4;

// What one chunk of input becomes, in input offsets (reach: the search
// bytes' length - 1, the bytes a match holds past its start):
//
//   from          starts_from   data_from                     starts_to
//    | hole:         | zeros:      | data and the              | reach: read,
//    | no start      | starts      | chunk's starts            | the next's
//    v               v             v                           v
//    +---------------+-------------+---------------------------+--------+
//      ^
//      entry: every byte before it is dealt with by the chunks before
//      (rewrite_chunk's argument; from <= entry <= from + reach)
//
//   from         where the chunk before it ended (its to): the first input
//                byte this one accounts for, unless entry lies past it
//   starts_from  its first match start; [from, starts_from) is a hole in
//                which no match starts, written as a hole
//   data_from    before it the input is a hole: the starts there are those
//                of matches that reach the data after it, and the zeros
//                that no match takes stay a hole
//   starts_to    one past its last match start; the search reads reach
//                bytes past it, which are the next chunk's unless a match
//                of this one takes them
//   data_to, to  both starts_to, but in the closing chunk, which holds no
//                start (from = starts_from = starts_to): its data up to
//                data_to, then the hole [data_to, to) that ends the file
struct ChunkPlan {
    std::size_t from = 0;
    std::size_t starts_from = 0;
    std::size_t starts_to = 0;
    std::size_t data_to = 0;
    std::size_t to = 0;
    std::size_t data_from = 0;
};

struct ChunkOutput {
    std::uint8_t* bytes = nullptr; // the chunk output size + FAST_SLACK bytes
    std::size_t used = 0;
    // bytes[literal_start, used) are not yet in a piece: a literal piece is
    // closed only when another kind follows, not at every replacement.
    std::size_t literal_start = 0;
    Piece pieces[MAX_PIECES];
    std::size_t piece_count = 0;
    std::int64_t count = 0;
    std::size_t from = 0;          // the input offset its output starts at
    std::size_t exit = 0;          // every input byte before it is dealt with
    std::size_t first_take = NONE; // the first replaced occurrence
};

struct Context {
    FastPattern fast;
    const FastKernel* kernel = nullptr;
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t length = 0;             // of the search bytes
    std::size_t replacement_length = 0; // of the replacement
    // Padded, so that the replacement is copied as a small piece.
    std::uint8_t replacement[MAX_PATTERN + FAST_SLACK] = {};
    bool kernel_copy = false;   // long unchanged stretches become copies
    bool read_ahead = false;    // each chunk's data is asked for before it is read
    bool release_pages = false; // ReplaceTarget::release_pages
    int write_back = -1;        // the output, with ReplaceTarget::early_write_back
};

// Asks the kernel for the pages the rewrite of plan reads, where the mapping
// reads no page around a fault (ReplaceTarget::read_ahead).
void advise_chunk(const Context& c, const ChunkPlan& plan) {
    if (c.read_ahead) {
        const std::size_t end = std::max(plan.data_to, plan.starts_to + c.length - 1);
        advise_mapped_pages(c.data, plan.starts_from, std::min(end, c.size), MADV_WILLNEED);
    }
}

void push_piece(ChunkOutput& out, Piece::Kind kind, std::size_t from, std::size_t length) {
    if (out.piece_count > 0) {
        Piece& last = out.pieces[out.piece_count - 1];
        if (last.kind == kind && (kind == Piece::Kind::hole || last.from + last.length == from)) {
            last.length += length;
            return;
        }
    }
    out.pieces[out.piece_count++] = {kind, from, length};
}

// Ends the open run of literal bytes with a piece.
void close_literal(ChunkOutput& out) {
    if (out.used > out.literal_start) {
        push_piece(out, Piece::Kind::literal, out.literal_start, out.used - out.literal_start);
        out.literal_start = out.used;
    }
}

// A copy or a hole, after the literal bytes before it.
void add_piece(ChunkOutput& out, Piece::Kind kind, std::size_t from, std::size_t length) {
    if (length == 0)
        return;
    close_literal(out);
    push_piece(out, kind, from, length);
}

// Appends size bytes to the chunk's bytes; unless exact, the MEDIUM_PIECE
// bytes after them must be readable, and short pieces are copied as whole
// fixed-size blocks (dense matches cut the output into many short pieces).
void put_literal(ChunkOutput& out, const std::uint8_t* bytes, std::size_t size, bool exact) {
    std::uint8_t* const to = out.bytes + out.used;
    if (exact || size > LONG_PIECE)
        std::memcpy(to, bytes, size);
    else
        copy_in_blocks(to, bytes, size);
    out.used += size;
}

void put_unchanged(const Context& c, ChunkOutput& out, std::size_t from, std::size_t to) {
    const std::size_t size = to - from;
    if (c.kernel_copy && size >= KERNEL_COPY_MINIMUM)
        add_piece(out, Piece::Kind::copy, from, size);
    else if (size > 0)
        put_literal(out, c.data + from, size, from + size + MEDIUM_PIECE > c.size);
}

// The input bytes [from, to) of plan, unchanged: a hole's before its data.
void put_input(const Context& c, const ChunkPlan& plan, ChunkOutput& out, std::size_t from,
               std::size_t to) {
    if (from < plan.data_from) {
        const std::size_t hole_to = std::min(to, plan.data_from);
        add_piece(out, Piece::Kind::hole, from, hole_to - from);
        from = hole_to;
    }
    if (from < to)
        put_unchanged(c, out, from, to);
}

// Calls take(start) for each occurrence that starts in [from,
// plan.starts_to), in order, from the chunk's own starts; a false from take
// ends the walk there. Returns false when take ended it. Reads the mapping.
template <typename Take>
bool for_each_start(const Context& c, const ChunkPlan& plan, std::size_t from, Take take) {
    const std::uint8_t* const base = c.data + plan.starts_from;
    const std::size_t length = plan.starts_to - plan.starts_from + c.length - 1;
    std::size_t resume = from - plan.starts_from;
    std::uint32_t starts[FIND_BATCH];
    while (resume + c.length <= length) {
        const std::size_t found =
            c.kernel->find(c.fast, base, length, resume, starts, FIND_BATCH, &resume);
        for (std::size_t i = 0; i < found; ++i) {
            if (!take(plan.starts_from + starts[i]))
                return false;
        }
    }
    return true;
}

// The output of plan when every input byte before entry has been dealt with
// by an earlier chunk: occurrences taken from left to right, each one that
// overlaps the last one taken left out. Reads the mapping: to be run under
// the bus guard.
void rewrite_chunk(const Context& c, const ChunkPlan& plan, std::size_t entry, ChunkOutput& out) {
    out.used = 0;
    out.literal_start = 0;
    out.piece_count = 0;
    out.count = 0;
    out.first_take = NONE;
    out.from = std::max(entry, plan.from);
    std::size_t written = out.from;
    if (written < plan.starts_from) {
        add_piece(out, Piece::Kind::hole, written, plan.starts_from - written);
        written = plan.starts_from;
    }
    if (written < plan.starts_to) {
        for_each_start(c, plan, written, [&](std::size_t start) {
            if (start < written)
                return true; // overlaps the occurrence replaced last
            if (out.first_take == NONE)
                out.first_take = start;
            ++out.count;
            put_input(c, plan, out, written, start);
            put_literal(out, c.replacement, c.replacement_length, false);
            written = start + c.length;
            return true;
        });
    }
    if (written < plan.data_to) {
        put_input(c, plan, out, written, plan.data_to);
        written = plan.data_to;
    }
    if (written < plan.to) {
        add_piece(out, Piece::Kind::hole, written, plan.to - written);
        written = plan.to;
    }
    close_literal(out);
    out.exit = written;
}

// Where the selection from entry (past the chunk's first replaced
// occurrence) meets the chunk's own selection, which started at its first
// start: the first occurrence that both take, and how many the chunk's own
// took before it.
//
// Why the two agree from there on: the selection walks the occurrences in
// order of their starts and its only state is the next free offset (an
// occurrence is taken when it starts at or past it, and then the free offset
// is its end). Two selections that take the same occurrence both have its end
// as their free offset, so they decide every later occurrence alike, whatever
// each took before. They may never meet inside the chunk (each taking the
// ones the other leaves out, in a run of a repeated byte): then the writer
// redoes the whole chunk and passes its exit to the next one, whose edge is
// settled the same way. Reads the mapping.
bool find_meeting(const Context& c, const ChunkPlan& plan, const ChunkOutput& own,
                  std::size_t entry, std::size_t* meeting, std::int64_t* own_before) {
    std::size_t own_free = own.first_take;
    std::size_t entry_free = entry;
    std::int64_t before = 0;
    return !for_each_start(c, plan, own.first_take, [&](std::size_t start) {
        const bool own_takes = start >= own_free;
        const bool entry_takes = start >= entry_free;
        if (own_takes && entry_takes) {
            *meeting = start;
            *own_before = before;
            return false;
        }
        if (own_takes) {
            own_free = start + c.length;
            ++before;
        }
        if (entry_takes)
            entry_free = start + c.length;
        return true;
    });
}

// Writes the chunk's output but its first skip bytes.
bool write_chunk(StoredOutput& output, const ChunkOutput& out, std::size_t skip) {
    for (std::size_t i = 0; i < out.piece_count; ++i) {
        const Piece& piece = out.pieces[i];
        if (skip >= piece.length) {
            skip -= piece.length;
            continue;
        }
        const std::size_t from = piece.from + skip;
        const std::size_t length = piece.length - skip;
        skip = 0;
        bool ok = true;
        switch (piece.kind) {
        case Piece::Kind::literal:
            ok = write_literal(output, out.bytes + from, length);
            break;
        case Piece::Kind::copy:
            ok = copy_unchanged(output, from, length);
            break;
        case Piece::Kind::hole:
            ok = skip_hole(output, length);
            break;
        }
        if (!ok)
            return false;
    }
    return true;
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
    p.length = c.length;
    p.size = c.size;
    p.starts = c.size >= c.length ? c.size - c.length + 1 : 0;
    // The chunk's output stays within output_room: its input bytes (its
    // starts and a pattern's reach) less those of each occurrence replaced,
    // plus a replacement for each. A replacement no longer than the search
    // bytes never makes it longer than its input; a longer one makes it at
    // most replacement / pattern length times as long.
    const std::size_t room = output_room - c.replacement_length;
    std::size_t most = room * c.length / std::max(c.length, c.replacement_length);
    most = most > c.length ? most - c.length : 1;
    // Unless told, a power of two, which divides a huge page or is a
    // multiple of one.
    std::size_t power = 1;
    while (power * 2 <= most)
        power *= 2;
    p.chunk_starts = chunk_size == 0 ? power : std::min(chunk_size, most);
    p.file_offset = static_cast<std::uint64_t>(target.input_offset);
    // A pattern of zero bytes matches inside holes: every start is looked at.
    const int descriptor = c.fast.zeros_only ? -1 : target.input;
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
    if (own.first_take == NONE || entry <= own.first_take) {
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
        met = find_meeting(c, plan, own, entry, &meeting, &own_before);
        if (met)
            part = {entry, entry, meeting, meeting, meeting, plan.data_from};
        rewrite_chunk(c, part, entry, again);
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
    const auto length_change =
        static_cast<std::int64_t>(c.replacement_length) - static_cast<std::int64_t>(c.length);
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
        auto rewrite = [&] { rewrite_chunk(c, plan, entry, out); };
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
    const AddressRange range = released_range(c.data, relay.released_to, relay.written_to);
    if (range.begin < range.end) {
        *to = range.end - reinterpret_cast<std::uintptr_t>(c.data);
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
            release_mapped_pages(c.data, release_from, release_to);
        // Only a start: the bytes are written already, and whether they
        // reach the disk is the write-back's affair, as without this call.
        if (write_back_from < write_back_to)
            (void)sync_file_range(c.write_back, static_cast<off_t>(write_back_from),
                                  static_cast<off_t>(write_back_to - write_back_from),
                                  SYNC_FILE_RANGE_WRITE);
        ChunkRelay::Slot& slot = relay.slots[chunk % relay.slots.size()];
        advise_chunk(c, plan);
        // Rewritten from its own first start: the writer settles the rest.
        auto rewrite = [&] { rewrite_chunk(c, plan, plan.from, slot.out); };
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
    build_fast_pattern(c.fast, tables);
    c.kernel = &fast_kernel();
    c.data = data;
    c.size = size;
    c.length = static_cast<std::size_t>(tables.pattern_length);
    c.replacement_length = replacement_length;
    std::memcpy(c.replacement, replacement, replacement_length);
    c.kernel_copy = target.kernel_copy;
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
        tune_filter_once(c.fast, *c.kernel, &tuned, static_cast<std::int64_t>(size),
                         data + sample_from, sample_to - sample_from);
    };
    if (!run_guarding_bus_errors(tune)) {
        scan.read_failed = true;
        return 0;
    }

    StoredOutput output;
    output.descriptor = target.output;
    output.input = c.kernel_copy ? target.input : -1;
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
