#include "engine/replace.h"

#include "common/progress.h"
#include "engine/block_scan.h"
#include "engine/fast_io.h"
#include "engine/report.h"

#include <cstdio>
#include <cstring>

namespace {
// Puts bytes into the output stream, through its buffer; a write of zero
// bytes always counts as complete.
bool put_bytes(FILE* output, const std::uint8_t* bytes, std::size_t size) {
    return size == 0 || std::fwrite(bytes, 1, size, output) == size;
}
} // namespace

std::int64_t block_replace_stream(Scan& scan, const SearchTables& tables,
                                  const std::uint8_t* replacement,
                                  std::uint16_t replacement_length) {
    std::uint8_t* const buffer = scan.block_buffer;
    const std::int32_t length = tables.pattern_length;

    std::int64_t count = 0;
    std::int64_t base_offset = 0;
    std::int32_t carry = 0;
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
        const std::int32_t got = read_block(scan, buffer, carry);
        progress_read(scan.progress, base_offset + carry + got, count);
        if (got == 0) {
            if (!put_bytes(scan.output, buffer, static_cast<std::size_t>(carry))) {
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
            if (!put_bytes(scan.output, buffer + written,
                           static_cast<std::size_t>(match - written)) ||
                !put_bytes(scan.output, replacement, replacement_length)) {
                return -1;
            }
            written = match + length;
        }
        // Hold back the last length - 1 unwritten bytes: an occurrence may
        // begin among them and end in the next block. After a replacement
        // near the end fewer may remain, and then all of them are carried.
        const std::int32_t rest = data_end - written;
        if (rest >= length) {
            if (!put_bytes(scan.output, buffer + written,
                           static_cast<std::size_t>(rest - (length - 1)))) {
                return -1;
            }
            carry = length - 1;
        } else {
            carry = rest;
        }
        carry_block_end(buffer, data_end, carry, base_offset);
    }
}
