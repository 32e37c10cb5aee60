#include "engine/block/block_scan.h"

#include "common/progress.h"
#include "engine/io/raw_io.h"
#include "engine/report.h"

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The data the reader asks the kernel for ahead of its reads, where it has
// told the kernel to read nothing around them (start_block_holes): enough
// that a cold file is read in large requests.
constexpr std::uint64_t HOLES_READ_AHEAD = 1 << 20;

// Takes the next bytes of the input into the reader's buffer: a read, or
// the zeros of a hole. Returns how many; 0 at the end or on an error.
std::size_t fetch(Scan& scan, std::uint8_t* held) {
    BlockReader& r = scan.block_reader;
    std::size_t wanted = STREAM_BUFFER_SIZE;
    if (r.holes >= 0 && r.position < r.size) {
        if (!r.extent_known || r.position >= r.extent.end) {
            // The reads stop at each extent's end and the zeros at each
            // extent's start, so the walk is asked just as position reaches
            // the end of the extent it gave last.
            if (!next_extent(r.extents, r.extent))
                r.extent = {r.size, r.size}; // only a hole remains
            r.extent_known = r.extents.descriptor >= 0;
            if (!r.extent_known)
                r.holes = -1; // not told: the rest is read
        }
        if (r.holes >= 0 && r.position < r.extent.start) {
            const std::uint64_t left = r.extent.start - r.position;
            const std::size_t zeros = left < wanted ? static_cast<std::size_t>(left) : wanted;
            std::memset(held, 0, zeros);
            if (r.hole_to != r.extent.start || r.position < r.hole_from) {
                r.hole_from = r.position;
                r.hole_to = r.extent.start;
            }
            r.position += zeros;
            r.seek = true;
            return zeros;
        }
        if (r.holes >= 0 && r.extent.end - r.position < wanted)
            wanted = static_cast<std::size_t>(r.extent.end - r.position);
        if (r.holes >= 0 && r.position >= r.asked_to) {
            r.asked_to = r.extent.end - r.position < HOLES_READ_AHEAD
                             ? r.extent.end
                             : r.position + HOLES_READ_AHEAD;
            posix_fadvise(r.holes, static_cast<off_t>(r.position),
                          static_cast<off_t>(r.asked_to - r.position), POSIX_FADV_WILLNEED);
        }
    }
    if (r.seek) {
        if (lseek(scan.input, static_cast<off_t>(r.position), SEEK_SET) < 0) {
            scan.read_failed = true;
            return 0;
        }
        r.seek = false;
    }
    const std::size_t got = read_some(scan.input, held, wanted, &scan.read_failed);
    r.position += got;
    return got;
}

} // namespace

void start_block_holes(Scan& scan) {
    BlockReader& r = scan.block_reader;
    struct stat st;
    const off_t start = lseek(scan.input, 0, SEEK_CUR);
    if (start < 0 || fstat(scan.input, &st) != 0 || !S_ISREG(st.st_mode))
        return;
    r.holes = scan.input;
    r.input_start = static_cast<std::uint64_t>(start);
    r.position = r.input_start;
    r.size = static_cast<std::uint64_t>(st.st_size);
    // Every hole is given as zeros, however short: a read of one would read
    // zeros from the file.
    start_extent_walk(r.extents, r.holes, 0, r.position, r.size, 0);
    r.extent_known = false;
    r.seek = false;
    r.hole_from = r.hole_to = 0;
    r.asked_to = 0;
    // The kernel's read-ahead would read past the end of each extent, into
    // the hole after it: the data is asked for ahead instead, never past its
    // extent's end.
    posix_fadvise(r.holes, 0, 0, POSIX_FADV_RANDOM);
}

void end_block_holes(Scan& scan) {
    if (scan.block_reader.holes >= 0)
        posix_fadvise(scan.block_reader.holes, 0, 0, POSIX_FADV_NORMAL);
}

std::int64_t blocks_in_hole(const Scan& scan, std::int64_t block_start,
                            std::int32_t pattern_length) {
    const BlockReader& r = scan.block_reader;
    const std::uint64_t at = r.input_start + static_cast<std::uint64_t>(block_start);
    if (r.holes < 0 || at < r.hole_from || at + BLOCK_SIZE > r.hole_to)
        return 0;
    const auto stride = static_cast<std::uint64_t>(BLOCK_SIZE - (pattern_length - 1));
    return static_cast<std::int64_t>((r.hole_to - BLOCK_SIZE - at) / stride + 1);
}

void skip_block_input(Scan& scan, std::int64_t next) {
    BlockReader& r = scan.block_reader;
    const std::uint64_t at = r.input_start + static_cast<std::uint64_t>(next);
    if (at <= r.position) {
        r.begin += static_cast<std::size_t>(at - (r.position - (r.end - r.begin)));
        return;
    }
    r.begin = r.end = 0;
    r.position = at;
    r.seek = true;
}

std::int32_t read_block(Scan& scan, std::uint8_t* buffer, std::int32_t carry) {
    BlockReader& reader = scan.block_reader;
    std::uint8_t* const held = scan_block_read_buffer(scan);
    const auto wanted = static_cast<std::size_t>(BLOCK_SIZE - carry);
    std::size_t got = 0;
    while (got < wanted) {
        if (reader.begin == reader.end) {
            // A pipe may give less than asked: read again until the block is
            // whole, so that its edges are those of every other input.
            if (reader.ended)
                break;
            reader.begin = 0;
            reader.end = fetch(scan, held);
            if (reader.end == 0) {
                reader.ended = true;
                break;
            }
        }
        const std::size_t taken = std::min(wanted - got, reader.end - reader.begin);
        std::memcpy(buffer + carry + got, held + reader.begin, taken);
        reader.begin += taken;
        got += taken;
    }
    return static_cast<std::int32_t>(got);
}

namespace {

// The block loop of a search. holes: the input is a regular file that may
// have holes, given as zeros and never read; the blocks wholly inside one are
// passed over unscanned where the pattern has a byte other than zero. first:
// stop at the first occurrence and return its input offset (-1 when there is
// none) instead of the count.
std::int64_t scan_blocks(Scan& scan, const SearchTables& tables, bool holes, bool first) {
    std::uint8_t* const buffer = scan.block_buffer;
    const std::int32_t length = tables.pattern_length;
    if (holes)
        start_block_holes(scan);
    const bool skip_holes = holes && !tables.zeros_only;
    const std::int64_t stride = BLOCK_SIZE - (length - 1);

    std::int64_t count = 0;
    std::int64_t base_offset = 0;
    std::int32_t carry = 0;
    for (;;) {
        const std::int64_t blocks = skip_holes ? blocks_in_hole(scan, base_offset, length) : 0;
        if (blocks > 0) {
            // No occurrence lies in these blocks: the loop goes on after
            // them with their last length - 1 bytes, zeros, carried.
            const std::int64_t passed = blocks * stride;
            skip_block_input(scan, base_offset + passed + (length - 1));
            base_offset += passed;
            carry = length - 1;
            std::memset(buffer, 0, static_cast<std::size_t>(carry));
        }
        const std::int32_t got = read_block(scan, buffer, carry);
        progress_read(scan.progress, base_offset + carry + got, count);
        if (got == 0) {
            return first ? -1 : count;
        }
        const std::int32_t data_end = carry + got;
        // The last byte of an occurrence that begins at position 0: carried
        // bytes alone never hold a whole occurrence, so none is counted twice.
        std::int32_t position = length - 1;
        for (std::int32_t match;
             (match = next_block_match(tables, buffer, data_end, position)) >= 0;) {
            if (first) {
                return base_offset + match;
            }
            ++count;
            if (scan.records.show_location &&
                !report_match(scan, tables, base_offset, match, buffer, buffer + data_end)) {
                return count; // the records cannot be written: nothing more to show
            }
        }
        // Keep the last length - 1 bytes: an occurrence may begin among them
        // and end in the next block. Only an input shorter than that keeps less.
        carry = length - 1 < data_end ? length - 1 : data_end;
        carry_block_end(buffer, data_end, carry, base_offset);
    }
}

} // namespace

std::int64_t block_scan_stream(Scan& scan, const SearchTables& tables) {
    return scan_blocks(scan, tables, false, false);
}

std::int64_t block_scan_holes(Scan& scan, const SearchTables& tables) {
    const std::int64_t count = scan_blocks(scan, tables, true, false);
    end_block_holes(scan);
    return count;
}

std::int64_t block_first_in_holes(Scan& scan, const SearchTables& tables) {
    const std::int64_t found = scan_blocks(scan, tables, true, true);
    end_block_holes(scan);
    // What the reader holds past the occurrence is not for the next reader
    // of the input (the replacement that follows reads from its start).
    BlockReader& reader = scan.block_reader;
    reader.begin = reader.end = 0;
    reader.ended = false;
    reader.holes = -1;
    return found;
}
