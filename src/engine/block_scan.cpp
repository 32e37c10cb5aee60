#include "engine/block_scan.h"

#include "common/progress.h"
#include "engine/fast_io.h"
#include "engine/report.h"

#include <algorithm>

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
            reader.end = read_some(scan.input, held, STREAM_BUFFER_SIZE, &scan.read_failed);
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

std::int64_t block_scan_stream(Scan& scan, const SearchTables& tables) {
    std::uint8_t* const buffer = scan.block_buffer;
    const std::int32_t length = tables.pattern_length;

    std::int64_t count = 0;
    std::int64_t base_offset = 0;
    std::int32_t carry = 0;
    for (;;) {
        const std::int32_t got = read_block(scan, buffer, carry);
        progress_read(scan.progress, base_offset + carry + got, count);
        if (got == 0) {
            return count;
        }
        const std::int32_t data_end = carry + got;
        // The last byte of an occurrence that begins at position 0: carried
        // bytes alone never hold a whole occurrence, so none is counted twice.
        std::int32_t position = length - 1;
        for (std::int32_t match;
             (match = next_block_match(tables, buffer, data_end, position)) >= 0;) {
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
