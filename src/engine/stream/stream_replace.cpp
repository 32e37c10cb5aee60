#include "engine/stream/stream_replace.h"

#include "common/progress.h"
#include "engine/io/stored_output.h"
#include "engine/kernel/kernel.h"
#include "engine/rewrite/chunk_rewrite.h"

#include <algorithm>
#include <cstring>

namespace {

// The output gathered before it is written, in the scan's write buffer.
constexpr std::size_t OUTPUT_ROOM = FAST_WRITE_SIZE;
// Room below which the output is written before more is made: a chunk's
// starts are bounded by the worst case, so where replacements make the
// output longer the room is filled in ever smaller chunks, and it is
// written nearly full.
constexpr std::size_t SMALLEST_ROOM = 4096;

// The page size whose edges the writes end on.
constexpr std::size_t PAGE_SIZE = 4096;

// Whether out holds a piece to be copied from the window: it must be
// written before the window drops those bytes.
bool holds_copies(const ChunkOutput& out) {
    for (std::size_t i = 0; i < out.piece_count; ++i) {
        if (out.pieces[i].kind == Piece::Kind::copy)
            return true;
    }
    return false;
}

// The starts a chunk may hold so that its output fits room bytes, at the
// closest (chunk_starts_most keeps a few bytes more to spare): its input
// bytes, its starts and a pattern's reach, less the search bytes and plus the
// replacement for each occurrence replaced, of which there are at most that
// many bytes over the pattern length. A replacement no longer than the search
// bytes never makes the output longer than its input, so that a window's
// starts fit an empty room in one chunk, and each write is a whole window's.
std::size_t starts_fitting(const RewriteContext& c, std::size_t room) {
    const std::size_t length = c.length;
    const std::size_t most =
        c.replacement_length <= length ? room : room * length / c.replacement_length;
    return most > length ? most - length + 1 : 1;
}

} // namespace

std::int64_t fast_replace_stream(Scan& scan, const SearchTables& tables,
                                 const std::uint8_t* replacement, std::uint16_t replacement_length,
                                 int input_descriptor, int output_descriptor,
                                 std::size_t read_size) {
    RewriteContext c;
    start_rewrite(c, tables, replacement, replacement_length);
    // Long unchanged stretches are written from the window, not gathered.
    c.copy_pieces = true;
    const auto pattern_length = static_cast<std::int64_t>(c.length);
    ChunkOutput out;
    out.bytes = scan_write_buffer(scan);
    clear_chunk_output(out);
    StoredOutput output;
    output.descriptor = output_descriptor;
    output.data_in_memory = true;
    // Writes what out holds, all of it when whole; otherwise, where it ends
    // in bytes of its own, the part of the output's last page stays for the
    // next write: a file system takes whole pages best.
    auto write_out = [&](bool whole) {
        std::size_t keep = 0;
        if (!whole && out.piece_count > 0 &&
            out.pieces[out.piece_count - 1].kind == Piece::Kind::literal) {
            std::uint64_t end = output.position;
            for (std::size_t i = 0; i < out.piece_count; ++i)
                end += out.pieces[i].length;
            keep = std::min<std::size_t>(end % PAGE_SIZE, out.pieces[out.piece_count - 1].length);
            out.pieces[out.piece_count - 1].length -= keep;
        }
        const bool written = write_chunk(output, out, 0) && settle_copies(output);
        const Piece& last = out.pieces[out.piece_count > 0 ? out.piece_count - 1 : 0];
        if (keep > 0)
            std::memmove(out.bytes, out.bytes + last.from + last.length, keep);
        clear_chunk_output(out);
        if (keep > 0) {
            out.pieces[0] = {Piece::Kind::literal, 0, keep};
            out.piece_count = 1;
            out.used = out.literal_start = keep;
        }
        return written;
    };

    // Fewer than pattern_length bytes are kept from one read to the next.
    InputWindow window;
    start_window(window, scan_input_buffer(scan));
    std::int64_t next_start = 0; // every start before it has been decided
    std::int64_t entry = 0;      // every input byte before it is dealt with
    std::int64_t count = 0;
    bool tuned = false; // filter bytes tried on the data
    // Input that arrives piecemeal (a pipe) is written out piecemeal: what
    // is done reaches the output before the run waits for more.
    const bool flush_before_read = input_may_wait(input_descriptor);
    for (;;) {
        const bool at_end =
            fill_window(window, input_descriptor, read_size, &scan.read_failed) == 0;
        const std::int64_t end = window_end(window);
        progress_read(scan.progress, end, count);
        tune_filter_once(c.fast, *c.kernel, &tuned, end, window.begin, window.held);
        // The pieces are made from the window's bytes, in offsets from its
        // first one.
        const std::int64_t held_offset = window.held_offset;
        c.data = window.begin;
        c.size = window.held;
        output.data = c.data;
        output.size = c.size;
        auto rewrite = [&](std::int64_t starts_to, std::int64_t to) {
            const auto at = [&](std::int64_t offset) {
                return static_cast<std::size_t>(offset - held_offset);
            };
            const ChunkPlan plan = {at(next_start), at(next_start), at(starts_to),
                                    at(to),         at(to),         0};
            append_rewrite(c, plan, at(entry), out);
            count += out.count;
            entry = held_offset + static_cast<std::int64_t>(out.exit);
            next_start = starts_to;
        };
        // No occurrence starts past limit in what is held. The starts are
        // taken in chunks whose output fits the room left; once that is too
        // little for a useful chunk, the output is written and the room is
        // whole again.
        const std::int64_t limit = end - pattern_length + 1;
        while (limit > next_start) {
            const std::size_t room = OUTPUT_ROOM - out.used;
            const auto most =
                static_cast<std::int64_t>(room >= SMALLEST_ROOM ? starts_fitting(c, room) : 0);
            // What stays after a write (less than a page) never stops a chunk.
            if (out.used > PAGE_SIZE &&
                most < std::min<std::int64_t>(limit - next_start, SMALLEST_ROOM)) {
                if (!write_out(false))
                    return -1;
                continue;
            }
            const std::int64_t to = std::min(limit, next_start + most);
            rewrite(to, to);
        }
        if (at_end) {
            // The bytes after the last start, unless a replacement took them:
            // fewer than the search bytes.
            if (OUTPUT_ROOM - out.used < c.length && !write_out(false))
                return -1;
            rewrite(next_start, end);
            if (!write_out(true) || !finish_stored_output(output))
                return -1;
            return count;
        }
        if ((flush_before_read || holds_copies(out)) && !write_out(true))
            return -1;
        slide_window(window, next_start);
    }
}
