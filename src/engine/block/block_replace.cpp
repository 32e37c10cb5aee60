#include "engine/block/block_replace.h"

#include "common/progress.h"
#include "engine/block/block_scan.h"
#include "engine/io/raw_io.h"
#include "engine/io/sparse_stream.h"
#include "engine/report.h"

#include <cstdio>
#include <cstring>

namespace {

std::int64_t replace_blocks(Scan& scan, const SearchTables& tables, const std::uint8_t* replacement,
                            std::uint16_t replacement_length, bool input_may_have_holes) {
    std::uint8_t* const buffer = scan.block_buffer;
    const std::int32_t length = tables.pattern_length;

    std::int64_t count = 0;
    std::int64_t base_offset = 0;
    // The input offset of buffer[0], for the output to tell holes from data;
    // unlike base_offset it stays exact after the short last block.
    std::int64_t held_offset = 0;
    std::int32_t carry = 0;
    // Every write goes through the stream's buffer, in the same calls with
    // holes kept or not, so that records and writes keep their order.
    SparseStream output;
    start_sparse_stream(output, scan.output, scan.input, scan.owned_output && input_may_have_holes);
    // The holes are given as zeros, never read; a pattern with a byte other
    // than zero matches nowhere inside one, and the blocks wholly inside it
    // are passed over with the very writes their loop would have made.
    if (input_may_have_holes)
        start_block_holes(scan);
    const bool zeros_only = tables.zeros_only;
    const std::int64_t stride = BLOCK_SIZE - (length - 1);
    // Input that arrives piecemeal (a pipe) must not leave finished output
    // in the stream's buffer while the next block is awaited.
    const bool flush_before_read = input_may_wait(scan.input);
    // Records stop once the sink cannot write them; the data goes on, as
    // the output is the file being made.
    bool reporting = scan.records.show_location;
    for (;;) {
        if (flush_before_read && std::fflush(scan.output) != 0) {
            return -1;
        }
        const std::int64_t blocks = zeros_only ? 0 : blocks_in_hole(scan, held_offset, length);
        if (blocks > 0) {
            // Each block would write its first stride bytes, zeros all, in
            // one call, and carry the last length - 1, zeros too: the same
            // calls are made, with no block read or scanned.
            const std::int64_t passed = blocks * stride;
            if (!put_hole(output, static_cast<std::uint64_t>(passed),
                          static_cast<std::size_t>(stride)))
                return -1;
            skip_block_input(scan, held_offset + passed + (length - 1));
            held_offset += passed;
            base_offset += passed;
            carry = length - 1;
            std::memset(buffer, 0, static_cast<std::size_t>(carry));
        }
        const std::int32_t got = read_block(scan, buffer, carry);
        progress_read(scan.progress, base_offset + carry + got, count);
        if (got == 0) {
            if (!put_unchanged(output, held_offset, buffer, static_cast<std::size_t>(carry)) ||
                !finish_sparse_stream(output)) {
                return -1;
            }
            return count;
        }
        const std::int32_t data_end = carry + got;
        // Every byte before this position has been written or replaced.
        std::int32_t written = 0;
        std::int32_t position = length - 1;
        for (std::int32_t match;
             (match = next_block_match(tables, buffer, data_end, position)) >= 0;) {
            if (match < written) {
                continue; // overlaps the occurrence replaced last
            }
            ++count;
            if (reporting) {
                reporting =
                    report_match(scan, tables, base_offset, match, buffer, buffer + data_end);
            }
            if (!put_unchanged(output, held_offset + written, buffer + written,
                               static_cast<std::size_t>(match - written)) ||
                !put_new(output, replacement, replacement_length)) {
                return -1;
            }
            written = match + length;
        }
        // Hold back the last length - 1 unwritten bytes: an occurrence may
        // begin among them and end in the next block. After a replacement
        // near the end fewer may remain, and then all of them are carried.
        const std::int32_t rest = data_end - written;
        if (rest >= length) {
            if (!put_unchanged(output, held_offset + written, buffer + written,
                               static_cast<std::size_t>(rest - (length - 1)))) {
                return -1;
            }
            carry = length - 1;
        } else {
            carry = rest;
        }
        held_offset += data_end - carry;
        carry_block_end(buffer, data_end, carry, base_offset);
    }
}

} // namespace

std::int64_t block_replace_stream(Scan& scan, const SearchTables& tables,
                                  const std::uint8_t* replacement, std::uint16_t replacement_length,
                                  bool input_may_have_holes) {
    const std::int64_t count =
        replace_blocks(scan, tables, replacement, replacement_length, input_may_have_holes);
    end_block_holes(scan);
    return count;
}
