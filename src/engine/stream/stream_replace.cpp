#include "engine/stream/stream_replace.h"

#include "common/progress.h"
#include "engine/kernel/kernel.h"

#include <cstring>

std::int64_t fast_replace_stream(Scan& scan, const SearchTables& tables,
                                 const std::uint8_t* replacement, std::uint16_t replacement_length,
                                 int input_descriptor, int output_descriptor,
                                 std::size_t read_size) {
    FastPattern fast;
    build_fast_pattern(fast, tables);
    const FastKernel& kernel = fast_kernel();
    const std::int64_t pattern_length = tables.pattern_length;
    FastWriter writer;
    start_writer(writer, scan_write_buffer(scan), output_descriptor);
    // A padded copy, so that the replacement is copied as a small piece.
    std::uint8_t padded_replacement[MAX_PATTERN + FAST_SLACK] = {};
    std::memcpy(padded_replacement, replacement, replacement_length);

    // Fewer than pattern_length bytes are kept from one read to the next.
    InputWindow window;
    start_window(window, scan_input_buffer(scan));
    std::int64_t next_start = 0; // every start before it has been decided
    std::int64_t written = 0;    // every input byte before it is dealt with
    std::int64_t count = 0;
    std::uint32_t starts[FIND_BATCH];
    bool tuned = false; // filter bytes tried on the data
    // Input that arrives piecemeal (a pipe) is written out piecemeal: what
    // is done reaches the output before the run waits for more.
    const bool flush_before_read = input_may_wait(input_descriptor);
    auto put_input = [&](std::int64_t from, std::int64_t to) {
        return put_bytes(writer, window_at(window, from), static_cast<std::size_t>(to - from));
    };

    for (;;) {
        const bool at_end =
            fill_window(window, input_descriptor, read_size, &scan.read_failed) == 0;
        const std::int64_t end = window_end(window);
        progress_read(scan.progress, end, count);
        tune_filter_once(fast, kernel, &tuned, end, window.begin, window.held);
        const std::int64_t limit = end - pattern_length + 1;
        if (limit > next_start) {
            const std::uint8_t* const data = window_at(window, next_start);
            const auto length = static_cast<std::size_t>(limit - next_start + pattern_length - 1);
            std::size_t from = 0;
            while (from + static_cast<std::size_t>(pattern_length) <= length) {
                const std::size_t found =
                    kernel.find(fast, data, length, from, starts, FIND_BATCH, &from);
                for (std::size_t i = 0; i < found; ++i) {
                    const std::int64_t start = next_start + starts[i];
                    if (start < written)
                        continue; // overlaps the occurrence replaced last
                    ++count;
                    put_input(written, start);
                    put_bytes(writer, padded_replacement, replacement_length);
                    written = start + pattern_length;
                }
                if (writer.failed)
                    return -1;
            }
            next_start = limit;
        }
        if (at_end) {
            put_input(written, end);
            return flush_writer(writer) ? count : -1;
        }
        // No occurrence starts before next_start any more.
        if (next_start > written) {
            put_input(written, next_start);
            written = next_start;
        }
        if (writer.failed || (flush_before_read && !flush_writer(writer)))
            return -1;
        slide_window(window, next_start);
    }
}
