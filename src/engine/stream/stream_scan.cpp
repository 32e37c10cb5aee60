#include "engine/stream/stream_scan.h"

#include "common/progress.h"
#include "engine/kernel/kernel.h"
#include "engine/report.h"

namespace {

// The block engine carries pattern_length - 1 bytes, so its block k holds the
// input bytes [k * stride, k * stride + BLOCK_SIZE), cut at the end of the
// input, and finds there exactly the matches that start in
// [k * stride, (k + 1) * stride).
std::int64_t block_stride(std::int64_t pattern_length) {
    return BLOCK_SIZE - (pattern_length - 1);
}

// The first match start whose block is not yet wholly read when the input
// has been read up to offset end; a multiple of the stride.
std::int64_t first_undecided_start(std::int64_t end, std::int64_t stride) {
    if (end < BLOCK_SIZE)
        return 0;
    return ((end - BLOCK_SIZE) / stride + 1) * stride;
}

} // namespace

std::int64_t fast_scan_stream(Scan& scan, const SearchTables& tables, int descriptor,
                              std::size_t read_size, std::int64_t expected_size) {
    FastPattern fast;
    build_fast_pattern(fast, tables);
    const FastKernel& kernel = fast_kernel();
    const std::int64_t pattern_length = tables.pattern_length;
    const std::int64_t stride = block_stride(pattern_length);

    InputWindow window;
    start_window(window, scan_input_buffer(scan));
    std::int64_t next_start = 0; // every start before it has been decided
    std::int64_t count = 0;
    std::uint32_t starts[FIND_BATCH];
    bool tuned = false; // filter bytes tried on the data
    // A bare count filters on a third byte where the trial finds it pays
    // (records come from find, which keeps two).
    if (!scan.records.show_location)
        add_third_filter_byte(fast);

    for (;;) {
        const std::size_t got = fill_window(window, descriptor, read_size, &scan.read_failed);
        const std::int64_t end = window_end(window);
        // A regular file's read comes short only at its end; one that says
        // it is empty may still have content.
        const bool at_end =
            got == 0 || (got < read_size && expected_size > 0 && end >= expected_size);
        progress_read(scan.progress, end, count);
        tune_filter_once(fast, kernel, &tuned, end, window.begin, window.held);
        // With records, a match is decided only once its whole block is
        // here; at the end of the input every remaining start is.
        const std::int64_t limit =
            at_end ? end - pattern_length + 1 : first_undecided_start(end, stride);
        if (limit > next_start) {
            const std::uint8_t* const data = window_at(window, next_start);
            const auto length = static_cast<std::size_t>(limit - next_start + pattern_length - 1);
            if (!scan.records.show_location) {
                count += kernel.count(fast, data, length);
            } else {
                std::size_t from = 0;
                while (from + static_cast<std::size_t>(pattern_length) <= length) {
                    const std::size_t found =
                        kernel.find(fast, data, length, from, starts, FIND_BATCH, &from);
                    for (std::size_t i = 0; i < found; ++i) {
                        const std::int64_t offset = next_start + starts[i];
                        const std::int64_t block = offset / stride * stride;
                        const std::int64_t block_end =
                            block + BLOCK_SIZE < end ? block + BLOCK_SIZE : end;
                        if (!report_match(scan, tables, block, offset - block,
                                          window_at(window, block), window_at(window, block_end)))
                            return count + static_cast<std::int64_t>(i) + 1;
                    }
                    count += static_cast<std::int64_t>(found);
                }
            }
            next_start = limit;
        }
        if (at_end)
            return count;
        // Later matches start at next_start or after, and so do their blocks.
        slide_window(window, next_start);
    }
}
