// In-memory search kernels for the fast path: a vector filter on two rare
// search bytes, then a full compare of each candidate. One kernel per
// instruction set; the best one the CPU can run is chosen once.
#pragma once

#include "common/constants.h"
#include "engine/search_tables.h"

#include <cstddef>
#include <cstdint>

// The search bytes as the kernels compare them: data byte d matches search
// byte i when (d | fold_mask[i]) == needle[i]. With -i, fold_mask holds 0x20
// exactly where needle holds a-z, so A-Z match their lower-case letters and no
// other byte gains a second form. Both arrays are padded with zeros so that a
// vector compare may read past the last search byte.
struct FastPattern {
    std::int32_t length = 0;
    std::int32_t rare_first = 0;  // positions of the two filter bytes,
    std::int32_t rare_second = 0; // rare_first < rare_second when length > 1
    // A third filter byte for counting, or -1: where the pair is made of
    // common bytes (-i Sentinel in C text passes 1 start in 700 on two), a
    // false candidate costs far more than the third compare.
    std::int32_t rare_third = -1;
    bool zeros_only = false; // every byte of the needle is zero
    alignas(32) std::uint8_t needle[MAX_PATTERN + 32] = {};
    alignas(32) std::uint8_t fold_mask[MAX_PATTERN + 32] = {};
};

void build_fast_pattern(FastPattern& fast, const SearchTables& tables);

// Smallest capacity a find call accepts: room for every match of one unrolled
// vector step.
inline constexpr std::size_t FAST_FIND_MIN_CAPACITY = 64;

struct FastKernel {
    const char* name;
    // Number of occurrences, overlapping ones included, wholly inside
    // [data, data + length).
    std::int64_t (*count)(const FastPattern& fast, const std::uint8_t* data, std::size_t length);
    // Stores, in increasing order, the start positions s >= from of the
    // occurrences wholly inside [data, data + length), until capacity (at
    // least FAST_FIND_MIN_CAPACITY) might be exceeded. Returns how many were
    // stored and sets *resume to the first start not yet examined; every start
    // has been examined once *resume + length of the pattern > length.
    std::size_t (*find)(const FastPattern& fast, const std::uint8_t* data, std::size_t length,
                        std::size_t from, std::uint32_t* starts, std::size_t capacity,
                        std::size_t* resume);
    // How many starts in [data, data + length) pass the filter (two bytes,
    // or three with rare_third), before any full compare; for choosing the
    // filter bytes.
    std::size_t (*filter_hits)(const FastPattern& fast, const std::uint8_t* data,
                               std::size_t length);
};

// A trial of the filter bytes costs about as much as scanning 400 KiB, so the
// streaming paths make it only once this much input has gone by, where its
// cost is lost in the scan's, never on a small file, whose whole search it
// may outweigh; on a sample of at most
// FILTER_SAMPLE_SIZE bytes (a quarter of one read) and at least
// FILTER_SAMPLE_MINIMUM, below which a rare pair passes too few starts to
// tell the pairs apart.
inline constexpr std::int64_t FILTER_TRIAL_AFTER = 4 << 20;
inline constexpr std::size_t FILTER_SAMPLE_MINIMUM = 16 * 1024;
inline constexpr std::size_t FILTER_SAMPLE_SIZE = 64 * 1024;
// The third filter byte costs about a tenth more per step on a mapped count
// and a quarter on cached data, while a false candidate of the pair costs some
// 20 ns: it is dropped when the pair passes at most one start in this many
// sample bytes (docs/performance.md, "Tuning constants").
inline constexpr std::size_t THIRD_FILTER_BYTE_RATE = 4096;

// Match starts handed over by one find call: 4 KiB of starts on the stack.
// Chosen with the kernel and not tuned since; a call per 1024 matches is
// small next to the records or replacements those matches cost.
inline constexpr std::size_t FIND_BATCH = 1024;

// The rarest positions the trial looks at: pairs are tried among the first
// FILTER_PAIR_CANDIDATES (six pairs, each one pass over the sample), the third
// byte among all FILTER_THIRD_CANDIDATES (one pass each). The trial's cost is
// the reason for the small numbers: it grows with the square of the first.
inline constexpr int FILTER_PAIR_CANDIDATES = 4;
inline constexpr int FILTER_THIRD_CANDIDATES = 8;

// Chooses the filter bytes again, on the data itself: the byte frequency
// table cannot know which pairs go together (in C text "ul" is common, "s..u"
// half as much; in binaries 00 ff next to each other is rare, apart common).
// Tries the pairs among the four rarest positions on the first
// FILTER_SAMPLE_SIZE bytes of sample and keeps the pair that passes the
// fewest starts. With a third filter byte, it then keeps the third among the
// eight rarest positions that passes the fewest with that pair, or drops the
// third byte when the pair alone passes at most one start in
// THIRD_FILTER_BYTE_RATE. Costs some microseconds; does nothing for
// short samples or patterns of fewer than three bytes.
void tune_filter(FastPattern& fast, const FastKernel& kernel, const std::uint8_t* sample,
                 std::size_t length);

// Tries the filter bytes on the data once the input has passed
// FILTER_TRIAL_AFTER bytes and enough of it is held; *tuned records that the
// trial was made.
inline void tune_filter_once(FastPattern& fast, const FastKernel& kernel, bool* tuned,
                             std::int64_t input_end, const std::uint8_t* held, std::size_t size) {
    if (!*tuned && input_end >= FILTER_TRIAL_AFTER && size >= FILTER_SAMPLE_MINIMUM) {
        tune_filter(fast, kernel, held, size);
        *tuned = true;
    }
}

// Sets rare_third to the rarest other position by the table, for patterns
// of three bytes or more; count then filters on three bytes, and tune_filter
// chooses the third byte on the data or drops it.
void add_third_filter_byte(FastPattern& fast);

// The fastest kernel this CPU runs, chosen on the first call.
const FastKernel& fast_kernel();

// Every kernel this build and CPU can run, the portable one first; for the
// tests and the benchmarks, which compare them with each other.
int available_fast_kernels(const FastKernel** kernels, int capacity);

// The kernels themselves; the vector ones exist only on x86-64.
extern const FastKernel scalar_fast_kernel;
#if defined(__x86_64__)
extern const FastKernel sse2_fast_kernel;
extern const FastKernel avx2_fast_kernel;
#endif
