// The portable kernel, the choice of filter bytes, and the one-time choice of
// the kernel that the streaming paths use.
#include "engine/kernel/kernel.h"

#include "engine/kernel/byte_frequency.h"

#include <cstring>

namespace {

int filter_score(const FastPattern& fast, int position) {
    const std::uint8_t byte = fast.needle[position];
    int score = byte_frequency_rank[byte];
    if (fast.fold_mask[position] != 0) {
        // Both letter cases pass the filter: count the more common one.
        const int upper = byte_frequency_rank[byte & ~0x20];
        if (upper > score)
            score = upper;
    }
    return score;
}

// The second filter position: preferably a byte value other than the first
// one's, as a repeated value filters little; then the rarest; then the
// nearest to first, since in real data a pair of different neighbouring bytes
// is rarer than the same two bytes far apart (in shared libraries, 00 then ff
// at distance 1 is 4 times rarer than at distance 4). A third position, for
// counting, is chosen the same way, apart from both.
int next_filter_position(const FastPattern& fast, int first, int second = -1) {
    int best = -1;
    auto key = [&](int i) {
        const bool repeated = fast.needle[i] == fast.needle[first] ||
                              (second >= 0 && fast.needle[i] == fast.needle[second]);
        const int distance = i > first ? i - first : first - i;
        return (repeated ? 1 << 20 : 0) + (filter_score(fast, i) << 8) + distance;
    };
    for (int i = 0; i < fast.length; ++i)
        if (i != first && i != second && (best < 0 || key(i) < key(best)))
            best = i;
    return best;
}

bool scalar_matches(const FastPattern& fast, const std::uint8_t* at) {
    for (int i = 0; i < fast.length; ++i)
        if ((at[i] | fast.fold_mask[i]) != fast.needle[i])
            return false;
    return true;
}

bool scalar_candidate(const FastPattern& fast, const std::uint8_t* at) {
    const int first = fast.rare_first;
    const int second = fast.rare_second;
    return (at[first] | fast.fold_mask[first]) == fast.needle[first] &&
           (at[second] | fast.fold_mask[second]) == fast.needle[second] && scalar_matches(fast, at);
}

// The next start at or after from whose first filter byte matches: memchr
// finds it when that byte has one form only.
std::size_t next_candidate(const FastPattern& fast, const std::uint8_t* data, std::size_t from,
                           std::size_t stop) {
    const int first = fast.rare_first;
    if (fast.fold_mask[first] == 0) {
        const void* hit = std::memchr(data + from + first, fast.needle[first], stop - from);
        return hit ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - data) - first
                   : stop;
    }
    while (from < stop && (data[from + first] | fast.fold_mask[first]) != fast.needle[first])
        ++from;
    return from;
}

std::int64_t scalar_count(const FastPattern& fast, const std::uint8_t* data, std::size_t length) {
    const std::size_t pattern_length = static_cast<std::size_t>(fast.length);
    if (length < pattern_length)
        return 0;
    const std::size_t stop = length - pattern_length + 1;
    std::int64_t count = 0;
    for (std::size_t start = next_candidate(fast, data, 0, stop); start < stop;
         start = next_candidate(fast, data, start + 1, stop))
        count += scalar_candidate(fast, data + start) ? 1 : 0;
    return count;
}

std::size_t scalar_find(const FastPattern& fast, const std::uint8_t* data, std::size_t length,
                        std::size_t from, std::uint32_t* starts, std::size_t capacity,
                        std::size_t* resume) {
    const std::size_t pattern_length = static_cast<std::size_t>(fast.length);
    std::size_t found = 0;
    if (length < pattern_length || from + pattern_length > length) {
        *resume = from;
        return 0;
    }
    const std::size_t stop = length - pattern_length + 1;
    std::size_t start = next_candidate(fast, data, from, stop);
    for (; start < stop && found < capacity; start = next_candidate(fast, data, start + 1, stop))
        if (scalar_candidate(fast, data + start))
            starts[found++] = static_cast<std::uint32_t>(start);
    *resume = start;
    return found;
}

std::size_t scalar_filter_hits(const FastPattern& fast, const std::uint8_t* data,
                               std::size_t length) {
    const std::size_t pattern_length = static_cast<std::size_t>(fast.length);
    std::size_t hits = 0;
    const int first = fast.rare_first;
    const int second = fast.rare_second;
    const int third = fast.rare_third >= 0 ? fast.rare_third : first;
    for (std::size_t start = 0; start + pattern_length <= length; ++start)
        hits += (data[start + first] | fast.fold_mask[first]) == fast.needle[first] &&
                        (data[start + second] | fast.fold_mask[second]) == fast.needle[second] &&
                        (data[start + third] | fast.fold_mask[third]) == fast.needle[third]
                    ? 1
                    : 0;
    return hits;
}

#if defined(__x86_64__)
bool avx2_usable() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
           __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
}

const FastKernel* choose_kernel() {
    return avx2_usable() ? &avx2_fast_kernel : &sse2_fast_kernel;
}
#else
const FastKernel* choose_kernel() {
    return &scalar_fast_kernel;
}
#endif

} // namespace

const FastKernel scalar_fast_kernel = {"scalar", scalar_count, scalar_find, scalar_filter_hits};

void build_fast_pattern(FastPattern& fast, const SearchTables& tables) {
    fast = FastPattern{};
    fast.length = tables.pattern_length;
    fast.zeros_only = tables.zeros_only;
    for (int i = 0; i < fast.length; ++i) {
        const std::uint8_t byte = tables.pattern[i];
        fast.needle[i] = byte;
        fast.fold_mask[i] = tables.ignore_case && byte >= 'a' && byte <= 'z' ? 0x20 : 0;
    }
    if (fast.length == 1)
        return;
    int first = 0;
    for (int i = 1; i < fast.length; ++i)
        if (filter_score(fast, i) < filter_score(fast, first))
            first = i;
    const int second = next_filter_position(fast, first);
    fast.rare_first = first < second ? first : second;
    fast.rare_second = first < second ? second : first;
}

void tune_filter(FastPattern& fast, const FastKernel& kernel, const std::uint8_t* sample,
                 std::size_t length) {
    if (fast.length < 3 || length < FILTER_SAMPLE_MINIMUM)
        return;
    if (length > FILTER_SAMPLE_SIZE)
        length = FILTER_SAMPLE_SIZE;
    // The rarest positions by the table: pairs among the first few (the
    // static choice first, so that it stays on a tie), a third byte among
    // all of them.
    int rarest[FILTER_THIRD_CANDIDATES];
    int taken = 0;
    for (; taken < FILTER_THIRD_CANDIDATES && taken < fast.length; ++taken) {
        int best = -1;
        for (int i = 0; i < fast.length; ++i) {
            bool used = false;
            for (int k = 0; k < taken; ++k)
                used = used || rarest[k] == i;
            if (!used && (best < 0 || filter_score(fast, i) < filter_score(fast, best)))
                best = i;
        }
        rarest[taken] = best;
    }
    // The pair is chosen on two bytes alone, the third byte then to go with it.
    const int third = fast.rare_third;
    fast.rare_third = -1;
    int best_first = fast.rare_first;
    int best_second = fast.rare_second;
    std::size_t best_hits = kernel.filter_hits(fast, sample, length);
    const int pair_taken = taken < FILTER_PAIR_CANDIDATES ? taken : FILTER_PAIR_CANDIDATES;
    for (int a = 0; a < pair_taken; ++a) {
        for (int b = a + 1; b < pair_taken; ++b) {
            const int first = rarest[a] < rarest[b] ? rarest[a] : rarest[b];
            const int second = rarest[a] < rarest[b] ? rarest[b] : rarest[a];
            if (fast.needle[first] == fast.needle[second] &&
                fast.fold_mask[first] == fast.fold_mask[second])
                continue; // the same byte twice filters little
            fast.rare_first = first;
            fast.rare_second = second;
            const std::size_t hits = kernel.filter_hits(fast, sample, length);
            if (hits < best_hits) {
                best_hits = hits;
                best_first = first;
                best_second = second;
            }
        }
    }
    fast.rare_first = best_first;
    fast.rare_second = best_second;
    if (third < 0)
        return;
    // The third byte costs a tenth to a quarter more per step; it pays only
    // where false candidates of the pair (some 20 ns each) cost more.
    if (best_hits <= length / THIRD_FILTER_BYTE_RATE) {
        fast.rare_third = -1;
        return;
    }
    // The table's choice first, so that it stays on a tie.
    add_third_filter_byte(fast);
    int best_third = fast.rare_third;
    best_hits = kernel.filter_hits(fast, sample, length);
    for (int k = 0; k < taken; ++k) {
        if (rarest[k] == best_first || rarest[k] == best_second)
            continue;
        fast.rare_third = rarest[k];
        const std::size_t hits = kernel.filter_hits(fast, sample, length);
        if (hits < best_hits) {
            best_hits = hits;
            best_third = rarest[k];
        }
    }
    fast.rare_third = best_third;
}

void add_third_filter_byte(FastPattern& fast) {
    if (fast.length >= 3)
        fast.rare_third = next_filter_position(fast, fast.rare_first, fast.rare_second);
}

const FastKernel& fast_kernel() {
    static const FastKernel* const chosen = choose_kernel();
    return *chosen;
}

int available_fast_kernels(const FastKernel** kernels, int capacity) {
    int count = 0;
    auto add = [&](const FastKernel* kernel) {
        if (count < capacity)
            kernels[count++] = kernel;
    };
    add(&scalar_fast_kernel);
#if defined(__x86_64__)
    add(&sse2_fast_kernel);
    if (avx2_usable())
        add(&avx2_fast_kernel);
#endif
    return count;
}
