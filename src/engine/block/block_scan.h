// The block engine: reads BLOCK_SIZE blocks through the scan's block reader
// and reports each match while its block is in the scan's block buffer. The
// skip loop and candidate check here are shared with the block replacement.
#pragma once

#include "common/constants.h"
#include "engine/scan.h"
#include "engine/search_tables.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

// Reads the next block behind the carry bytes: BLOCK_SIZE - carry bytes,
// fewer only at the end of the input, so the buffer never holds more than
// one block. Returns 0 at the end of the input; read_failed is set once a
// read has failed.
std::int32_t read_block(Scan& scan, std::uint8_t* buffer, std::int32_t carry);

// From here on the block reader gives the holes of scan.input, a regular
// file that may have holes, as zero bytes without reading them, and reads
// no data past the end of its extent (a read into a hole would fill the
// page cache with its zeros). Where the file system cannot tell, every byte
// is read.
void start_block_holes(Scan& scan);

// After the last read: the kernel reads ahead again for whoever reads the
// input's open file on (a standard input shared with a shell).
void end_block_holes(Scan& scan);

// The whole blocks, from the one that holds the input bytes from
// block_start on, that lie in the hole the reader gave as zeros last: none
// of them holds a match of a pattern with a byte other than zero. Each block
// after the first starts BLOCK_SIZE - (pattern_length - 1) bytes after the
// one before it, as the block loop carries them.
std::int64_t blocks_in_hole(const Scan& scan, std::int64_t block_start,
                            std::int32_t pattern_length);

// Passes over the input up to offset next (a byte of that hole), which the
// block engine would have read next: the reader continues from there.
void skip_block_input(Scan& scan, std::int64_t next);

// Moves the last carry bytes of the block to its start, where the next read
// continues them; base_offset then names the input offset of position 0.
inline void carry_block_end(std::uint8_t* buffer, std::int32_t data_end, std::int32_t carry,
                            std::int64_t& base_offset) {
    std::memmove(buffer, buffer + data_end - carry, static_cast<std::size_t>(carry));
    base_offset += BLOCK_SIZE - carry;
}

// Moves position on through buffer[0, data_end) and returns the first byte
// index of the next occurrence whose last byte lies at or after position, or
// -1 when the block holds no more. position is left one past that last byte
// (overlapping occurrences are found next), or at or past data_end.
inline std::int32_t next_block_match(const SearchTables& tables, const std::uint8_t* buffer,
                                     std::int32_t data_end, std::int32_t& position) {
    const std::int32_t length = tables.pattern_length;
    const std::int32_t* const skip = tables.skip_table;
    for (;;) {
        // One load, one lookup, one add and one bound test per step. Only
        // the marker shift of the last search byte carries the position to
        // MATCH_SHIFT or beyond: an ordinary step from at most 511 by at most
        // 128 ends below it.
        while (position < data_end) {
            position += skip[buffer[position]];
        }
        if (position < MATCH_SHIFT) {
            return -1;
        }
        const std::int32_t candidate = position - MATCH_SHIFT;
        position = candidate + 1;
        std::int32_t j = 0;
        while (j <= length - 2 &&
               tables.fold_table[buffer[candidate - 1 - j]] == tables.pattern[length - 2 - j]) {
            ++j;
        }
        if (j > length - 2) {
            return candidate - (length - 1);
        }
    }
}

// Counts every occurrence in the input, overlapping ones included.
// Afterwards scan.read_failed tells whether the input reported an error (the
// count then covers what was read). With records, a record the sink could
// not write ends the scan there; the count then covers the records made.
std::int64_t block_scan_stream(Scan& scan, const SearchTables& tables);

// The same count and records from a regular file that may have holes, none
// of them read: they are given as zeros (start_block_holes), and the blocks
// wholly inside one are passed over where the pattern has a byte other than
// zero. For a file the mapped engines cannot take without reading holes.
std::int64_t block_scan_holes(Scan& scan, const SearchTables& tables);

// The input offset of the first occurrence in such a file, read the same
// way, or -1 when there is none (also after a failed read: read_failed).
std::int64_t block_first_in_holes(Scan& scan, const SearchTables& tables);
