#include "engine/mapped_scan.h"

#include "engine/bus_guard.h"
#include "engine/fast_kernel.h"
#include "engine/report.h"
#include "engine/split_scan.h"

#include <cstring>

namespace {

// Match starts handed over by one kernel call.
constexpr std::size_t FIND_BATCH = 1024;

// Matches taken at a time when their windows are shown: each one's block is
// copied out of the mapping first, so that the record is formatted from
// memory that cannot fault (formatting takes the stream's lock, and a jump
// out of it would leave the lock held).
constexpr std::size_t WINDOW_BATCH = 64;

// The block engine's block k holds the input bytes [k * stride, k * stride +
// BLOCK_SIZE), cut at the end of the input, and finds there exactly the
// matches that start in [k * stride, (k + 1) * stride).
struct Block {
    std::int64_t start;
    std::int64_t end;
};

Block block_of(std::int64_t offset, std::int64_t pattern_length, std::int64_t size) {
    const std::int64_t stride = BLOCK_SIZE - (pattern_length - 1);
    const std::int64_t start = offset / stride * stride;
    return {start, start + BLOCK_SIZE < size ? start + BLOCK_SIZE : size};
}

// The records of the matches that start in [from, to), in order. Returns
// false when a bus error cut the data short; the records before it are out.
bool report_range(const ScanContext& context, const SearchTables& tables, const FastPattern& fast,
                  const FastKernel& kernel, const std::uint8_t* data, std::size_t size,
                  std::size_t from, std::size_t to, std::int64_t* count) {
    const auto pattern_length = static_cast<std::size_t>(fast.length);
    const bool windows = context.show_context || context.show_hex;
    const std::size_t batch = windows ? WINDOW_BATCH : FIND_BATCH;
    std::uint32_t starts[FIND_BATCH];
    static_assert(WINDOW_BATCH <= FIND_BATCH && WINDOW_BATCH >= FAST_FIND_MIN_CAPACITY);
    std::uint8_t copies[WINDOW_BATCH][BLOCK_SIZE];
    // The kernel sees the starts [from, to) only, by offsets that fit its
    // 32-bit positions.
    const std::uint8_t* const base = data + from;
    const std::size_t length = to - from + pattern_length - 1;
    std::size_t resume = 0;
    while (resume + pattern_length <= length) {
        std::size_t found = 0;
        auto find = [&] {
            found = kernel.find(fast, base, length, resume, starts, batch, &resume);
            for (std::size_t i = 0; windows && i < found; ++i) {
                const Block block = block_of(static_cast<std::int64_t>(from + starts[i]),
                                             fast.length, static_cast<std::int64_t>(size));
                std::memcpy(copies[i], data + block.start,
                            static_cast<std::size_t>(block.end - block.start));
            }
        };
        if (!run_guarding_bus_errors(find))
            return false;
        for (std::size_t i = 0; i < found; ++i) {
            const auto offset = static_cast<std::int64_t>(from + starts[i]);
            const Block block = block_of(offset, fast.length, static_cast<std::int64_t>(size));
            const std::uint8_t* const held = windows ? copies[i] : data + block.start;
            report_match(context, tables, block.start, offset - block.start, held,
                         held + (block.end - block.start));
        }
        *count += static_cast<std::int64_t>(found);
    }
    return true;
}

} // namespace

std::int64_t mapped_scan(ScanContext& context, const SearchTables& tables, const std::uint8_t* data,
                         std::size_t size, int threads, std::size_t chunk_size) {
    if (chunk_size == 0)
        chunk_size = SPLIT_CHUNK_SIZE;
    FastPattern fast;
    build_fast_pattern(fast, tables);
    const FastKernel& kernel = fast_kernel();
    // A bare count filters on a third byte where the trial finds it pays
    // (records come from find, which keeps two); the trial reads the data.
    if (!context.show_location)
        add_third_filter_byte(fast);
    bool tuned = false;
    auto tune = [&] {
        tune_filter_once(fast, kernel, &tuned, static_cast<std::int64_t>(size), data, size);
    };
    if (!run_guarding_bus_errors(tune)) {
        context.read_failed = true;
        return 0;
    }

    std::int64_t count = 0;
    if (!context.show_location) {
        if (!split_count(fast, kernel, data, size, threads, &count, chunk_size))
            context.read_failed = true;
        return count;
    }
    const auto pattern_length = static_cast<std::size_t>(fast.length);
    if (size < pattern_length)
        return 0;
    const std::size_t starts = size - pattern_length + 1;
    for (std::size_t from = 0; from < starts; from += chunk_size) {
        const std::size_t to = starts - from < chunk_size ? starts : from + chunk_size;
        if (!report_range(context, tables, fast, kernel, data, size, from, to, &count)) {
            context.read_failed = true;
            break;
        }
    }
    return count;
}
