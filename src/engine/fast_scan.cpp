#include "engine/fast_scan.h"

#include "engine/fast_kernel.h"
#include "engine/report.h"

#include <cstring>

namespace {

// Match starts handed over by one kernel call.
constexpr std::size_t FIND_BATCH = 1024;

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

std::int64_t fast_scan_stream(ScanContext& context, const SearchTables& tables, int descriptor,
                              std::size_t read_size) {
    FastPattern fast;
    build_fast_pattern(fast, tables);
    const FastKernel& kernel = fast_kernel();
    const std::int64_t pattern_length = tables.pattern_length;
    const std::int64_t stride = block_stride(pattern_length);

    // The buffer holds the input bytes [held_offset, held_offset + held) at
    // begin. Before each read they are moved to end at base, so that every
    // read lands on the same aligned address (the kernel copies faster to an
    // aligned destination). Fewer than BLOCK_SIZE bytes are held then, and
    // FAST_KEEP_SIZE leaves room for them.
    std::uint8_t* const base = fast_input_buffer() + FAST_KEEP_SIZE;
    std::uint8_t* begin = base;
    std::int64_t held_offset = 0;
    std::size_t held = 0;
    std::int64_t next_start = 0; // every start before it has been decided
    std::int64_t count = 0;
    std::uint32_t starts[FIND_BATCH];
    bool tuned = false; // filter bytes tried on the data

    for (;;) {
        const std::size_t got = read_some(descriptor, base, read_size, &context.read_failed);
        held += got;
        const bool at_end = got == 0;
        const std::int64_t end = held_offset + static_cast<std::int64_t>(held);
        if (!tuned && end >= FILTER_TRIAL_AFTER && held >= FILTER_SAMPLE_MINIMUM) {
            tune_filter(fast, kernel, begin, held);
            tuned = true;
        }
        // With records, a match is decided only once its whole block is
        // here; at the end of the input every remaining start is.
        const std::int64_t limit =
            at_end ? end - pattern_length + 1 : first_undecided_start(end, stride);
        if (limit > next_start) {
            const std::uint8_t* const data = begin + (next_start - held_offset);
            const auto length = static_cast<std::size_t>(limit - next_start + pattern_length - 1);
            if (!context.show_location) {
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
                        report_match(context, tables, block, offset - block,
                                     begin + (block - held_offset),
                                     begin + (block_end - held_offset));
                    }
                    count += static_cast<std::int64_t>(found);
                }
            }
            next_start = limit;
        }
        if (at_end)
            return count;
        // Later matches start at next_start or after, and so do their blocks.
        const auto settled = static_cast<std::size_t>(next_start - held_offset);
        held -= settled;
        std::memmove(base - held, begin + settled, held);
        begin = base - held;
        held_offset = next_start;
    }
}
