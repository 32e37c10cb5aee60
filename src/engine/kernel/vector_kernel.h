// The vector kernel, written once over a small set of vector operations and
// compiled once per instruction set by fast_kernel_sse2.cpp and
// fast_kernel_avx2.cpp, each under its own target options. Everything here has
// internal linkage, and no standard library template is used, so that no
// function compiled for AVX2 can be merged into code that runs without it.
//
// Ops provides: Vector, width, load, splat, equal, bit_or, bit_and, bits
// (one bit per byte), all_bits (bits of a vector equal throughout), zero,
// sub_bytes, add_sums, byte_sums and total.
#pragma once

#include "engine/kernel/kernel.h"

#include <cstddef>
#include <cstdint>

namespace {

template <class Ops> struct VectorKernel {
    using Vector = typename Ops::Vector;
    static constexpr std::size_t width = Ops::width;

    // The filter: one byte position of the pattern, compared across a vector
    // of data bytes.
    struct Probe {
        Vector mask;
        Vector value;
        std::size_t offset;
    };

    static Probe probe(const FastPattern& fast, int position) {
        return {Ops::splat(fast.fold_mask[position]), Ops::splat(fast.needle[position]),
                static_cast<std::size_t>(position)};
    }

    // folded: some probe has two letter forms, so its data is ORed with
    // 0x20 first; exact probes skip that step.
    template <bool folded> static Vector hits(const Probe& probe, const std::uint8_t* at) {
        if constexpr (folded)
            return Ops::equal(Ops::bit_or(Ops::load(at + probe.offset), probe.mask), probe.value);
        else
            return Ops::equal(Ops::load(at + probe.offset), probe.value);
    }

    template <class Word>
    static bool words_match(const FastPattern& fast, const std::uint8_t* at, std::size_t offset) {
        Word data, mask, needle;
        __builtin_memcpy(&data, at + offset, sizeof(Word));
        __builtin_memcpy(&mask, fast.fold_mask + offset, sizeof(Word));
        __builtin_memcpy(&needle, fast.needle + offset, sizeof(Word));
        return static_cast<Word>(data | mask) == needle;
    }

    static bool vector_matches(const FastPattern& fast, const std::uint8_t* at,
                               std::size_t offset) {
        const Vector data = Ops::bit_or(Ops::load(at + offset), Ops::load(fast.fold_mask + offset));
        return Ops::bits(Ops::equal(data, Ops::load(fast.needle + offset))) == Ops::all_bits;
    }

    // The full compare of a candidate; reads only the bytes of the occurrence.
    static bool matches(const FastPattern& fast, const std::uint8_t* at) {
        const std::size_t length = static_cast<std::size_t>(fast.length);
        if (length >= width) {
            std::size_t offset = 0;
            for (; offset + width <= length; offset += width)
                if (!vector_matches(fast, at, offset))
                    return false;
            return offset == length || vector_matches(fast, at, length - width);
        }
        // Shorter than a vector: 8-byte words, the last one overlapping.
        if (length >= 8) {
            std::size_t offset = 0;
            for (; offset + 8 <= length; offset += 8)
                if (!words_match<std::uint64_t>(fast, at, offset))
                    return false;
            return offset == length || words_match<std::uint64_t>(fast, at, length - 8);
        }
        if (length >= 4)
            return words_match<std::uint32_t>(fast, at, 0) &&
                   words_match<std::uint32_t>(fast, at, length - 4);
        if (length >= 2)
            return words_match<std::uint16_t>(fast, at, 0) &&
                   words_match<std::uint16_t>(fast, at, length - 2);
        return (at[0] | fast.fold_mask[0]) == fast.needle[0];
    }

    // Candidate starts [at, at + width) as bits. With a one-byte pattern the
    // filter is the whole compare.
    template <bool single, bool folded>
    static Vector candidate_vector(const Probe& first, const Probe& second,
                                   const std::uint8_t* at) {
        if constexpr (single)
            return hits<folded>(first, at);
        else
            return Ops::bit_and(hits<folded>(first, at), hits<folded>(second, at));
    }

    template <bool single, bool folded>
    static std::uint32_t candidates(const Probe& first, const Probe& second,
                                    const std::uint8_t* at) {
        return Ops::bits(candidate_vector<single, folded>(first, second, at));
    }

    static std::int64_t count_bits(const FastPattern& fast, const std::uint8_t* at,
                                   std::uint32_t bits) {
        std::int64_t count = 0;
        while (bits != 0) {
            count += matches(fast, at + __builtin_ctz(bits)) ? 1 : 0;
            bits &= bits - 1;
        }
        return count;
    }

    template <bool single>
    static std::size_t store_bits(const FastPattern& fast, const std::uint8_t* data,
                                  std::size_t base, std::uint32_t bits, std::uint32_t* starts) {
        if constexpr (single) {
            // Every bit is a match: four stores without a test, then the
            // rest. The loop that tests each bit mispredicted once per
            // vector with dense matches. Entries past the count are
            // scratch; the caller leaves room for a whole vector.
            const auto count = static_cast<std::size_t>(__builtin_popcount(bits));
            const auto start = static_cast<std::uint32_t>(base);
            for (int i = 0; i < 4; ++i) {
                starts[i] = start + static_cast<std::uint32_t>(__builtin_ctz(bits | 0x80000000u));
                bits &= bits - 1;
            }
            for (std::size_t i = 4; i < count; ++i) {
                starts[i] = start + static_cast<std::uint32_t>(__builtin_ctz(bits));
                bits &= bits - 1;
            }
            return count;
        }
        std::size_t stored = 0;
        while (bits != 0) {
            const std::size_t start = base + static_cast<std::size_t>(__builtin_ctz(bits));
            if (matches(fast, data + start))
                starts[stored++] = static_cast<std::uint32_t>(start);
            bits &= bits - 1;
        }
        return stored;
    }

    // One-byte patterns: compare results are subtracted into byte counters,
    // which are summed before they can wrap, so dense matches cost no branch.
    static std::int64_t count_single(const FastPattern& fast, const std::uint8_t* data,
                                     std::size_t length) {
        const Probe first = probe(fast, 0);
        const std::uint8_t* at = data;
        const std::uint8_t* const end = data + length;
        Vector sums = Ops::zero();
        while (static_cast<std::size_t>(end - at) >= 4 * width) {
            Vector a = Ops::zero(), b = Ops::zero(), c = Ops::zero(), d = Ops::zero();
            std::size_t rounds = static_cast<std::size_t>(end - at) / (4 * width);
            if (rounds > 255)
                rounds = 255;
            for (std::size_t round = 0; round < rounds; ++round, at += 4 * width) {
                a = Ops::sub_bytes(a, hits<true>(first, at));
                b = Ops::sub_bytes(b, hits<true>(first, at + width));
                c = Ops::sub_bytes(c, hits<true>(first, at + 2 * width));
                d = Ops::sub_bytes(d, hits<true>(first, at + 3 * width));
            }
            sums = Ops::add_sums(sums, Ops::byte_sums(a));
            sums = Ops::add_sums(sums, Ops::byte_sums(b));
            sums = Ops::add_sums(sums, Ops::byte_sums(c));
            sums = Ops::add_sums(sums, Ops::byte_sums(d));
        }
        std::int64_t count = static_cast<std::int64_t>(Ops::total(sums));
        for (; static_cast<std::size_t>(end - at) >= width; at += width)
            count += __builtin_popcount(Ops::bits(hits<true>(first, at)));
        for (; at < end; ++at)
            count += (*at | fast.fold_mask[0]) == fast.needle[0] ? 1 : 0;
        return count;
    }

    // The main step's candidates, on three filter bytes when three is set.
    template <bool folded, bool three>
    static Vector step_vector(const Probe& first, const Probe& second, const Probe& third,
                              const std::uint8_t* at) {
        if constexpr (three)
            return Ops::bit_and(candidate_vector<false, folded>(first, second, at),
                                hits<folded>(third, at));
        else
            return candidate_vector<false, folded>(first, second, at);
    }

    template <bool folded, bool three>
    static std::int64_t count_multi(const FastPattern& fast, const std::uint8_t* data,
                                    std::size_t length) {
        const std::size_t pattern_length = static_cast<std::size_t>(fast.length);
        if (length < pattern_length)
            return 0;
        const Probe first = probe(fast, fast.rare_first);
        const Probe second = probe(fast, fast.rare_second);
        const Probe third = probe(fast, three ? fast.rare_third : fast.rare_first);
        // Starts run over [0, stop); a vector at start s reads up to
        // s + (a filter position) + width - 1, inside the data while
        // s + width <= stop.
        const std::size_t stop = length - pattern_length + 1;
        std::size_t start = 0;
        std::int64_t count = 0;
        // Four vectors per step and one test: candidates are rare, so the
        // common step is eight (or twelve) loads, the compares and a single
        // branch.
        for (; start + 4 * width <= stop; start += 4 * width) {
            const Vector a = step_vector<folded, three>(first, second, third, data + start);
            const Vector b = step_vector<folded, three>(first, second, third, data + start + width);
            const Vector c =
                step_vector<folded, three>(first, second, third, data + start + 2 * width);
            const Vector d =
                step_vector<folded, three>(first, second, third, data + start + 3 * width);
            if (Ops::bits(Ops::bit_or(Ops::bit_or(a, b), Ops::bit_or(c, d))) == 0)
                continue;
            count += count_bits(fast, data + start, Ops::bits(a));
            count += count_bits(fast, data + start + width, Ops::bits(b));
            count += count_bits(fast, data + start + 2 * width, Ops::bits(c));
            count += count_bits(fast, data + start + 3 * width, Ops::bits(d));
        }
        for (; start + width <= stop; start += width)
            count += count_bits(fast, data + start,
                                candidates<false, folded>(first, second, data + start));
        if (start < stop) {
            if (stop >= width) {
                // One last vector ending at stop, without the starts already seen.
                const std::size_t last = stop - width;
                const std::uint32_t bits =
                    candidates<false, folded>(first, second, data + last) & (~0u << (start - last));
                count += count_bits(fast, data + last, bits);
            } else {
                for (; start < stop; ++start)
                    count += matches(fast, data + start) ? 1 : 0;
            }
        }
        return count;
    }

    template <bool single, bool folded>
    static std::size_t find_multi(const FastPattern& fast, const std::uint8_t* data,
                                  std::size_t length, std::size_t from, std::uint32_t* starts,
                                  std::size_t capacity, std::size_t* resume) {
        const std::size_t pattern_length = static_cast<std::size_t>(fast.length);
        std::size_t start = from;
        std::size_t stored = 0;
        if (length < pattern_length || from > length - pattern_length) {
            *resume = from;
            return 0;
        }
        const Probe first = probe(fast, fast.rare_first);
        const Probe second = probe(fast, fast.rare_second);
        const std::size_t stop = length - pattern_length + 1;
        for (; start + 2 * width <= stop && stored + 2 * width <= capacity; start += 2 * width) {
            const std::uint32_t low = candidates<single, folded>(first, second, data + start);
            const std::uint32_t high =
                candidates<single, folded>(first, second, data + start + width);
            // One-byte matches are often dense, where this test mispredicts;
            // the stores of an empty mask cost less.
            if (!single && (low | high) == 0)
                continue;
            stored += store_bits<single>(fast, data, start, low, starts + stored);
            stored += store_bits<single>(fast, data, start + width, high, starts + stored);
        }
        for (; start + width <= stop && stored + width <= capacity; start += width)
            stored += store_bits<single>(fast, data, start,
                                         candidates<single, folded>(first, second, data + start),
                                         starts + stored);
        if (start < stop && start + width > stop && stored + width <= capacity) {
            if (stop >= width) {
                const std::size_t last = stop - width;
                const std::uint32_t bits = candidates<single, folded>(first, second, data + last) &
                                           (~0u << (start - last));
                stored += store_bits<single>(fast, data, last, bits, starts + stored);
            } else {
                for (std::size_t at = start; at < stop; ++at)
                    if (matches(fast, data + at))
                        starts[stored++] = static_cast<std::uint32_t>(at);
            }
            start = stop;
        }
        *resume = start;
        return stored;
    }

    // Whether some filter byte has two letter forms; find keeps two bytes,
    // so a third one counts only where it is set.
    static bool folded_probes(const FastPattern& fast) {
        const std::uint8_t third = fast.rare_third >= 0 ? fast.fold_mask[fast.rare_third] : 0;
        return (fast.fold_mask[fast.rare_first] | fast.fold_mask[fast.rare_second] | third) != 0;
    }

    static std::int64_t count(const FastPattern& fast, const std::uint8_t* data,
                              std::size_t length) {
        if (fast.length == 1)
            return count_single(fast, data, length);
        const bool folded = folded_probes(fast);
        if (fast.rare_third >= 0)
            return folded ? count_multi<true, true>(fast, data, length)
                          : count_multi<false, true>(fast, data, length);
        return folded ? count_multi<true, false>(fast, data, length)
                      : count_multi<false, false>(fast, data, length);
    }

    template <bool folded, bool three>
    static std::size_t filter_hits_of(const FastPattern& fast, const std::uint8_t* data,
                                      std::size_t length) {
        const std::size_t pattern_length = static_cast<std::size_t>(fast.length);
        if (length < pattern_length + width)
            return 0;
        const Probe first = probe(fast, fast.rare_first);
        const Probe second = probe(fast, fast.rare_second);
        const Probe third = probe(fast, three ? fast.rare_third : fast.rare_first);
        const std::size_t stop = length - pattern_length + 1;
        std::size_t hits = 0;
        for (std::size_t start = 0; start + width <= stop; start += width)
            hits += static_cast<std::size_t>(__builtin_popcount(
                Ops::bits(step_vector<folded, three>(first, second, third, data + start))));
        return hits;
    }

    static std::size_t filter_hits(const FastPattern& fast, const std::uint8_t* data,
                                   std::size_t length) {
        const bool folded = folded_probes(fast);
        if (fast.rare_third >= 0)
            return folded ? filter_hits_of<true, true>(fast, data, length)
                          : filter_hits_of<false, true>(fast, data, length);
        return folded ? filter_hits_of<true, false>(fast, data, length)
                      : filter_hits_of<false, false>(fast, data, length);
    }

    static std::size_t find(const FastPattern& fast, const std::uint8_t* data, std::size_t length,
                            std::size_t from, std::uint32_t* starts, std::size_t capacity,
                            std::size_t* resume) {
        if (fast.length == 1)
            return find_multi<true, true>(fast, data, length, from, starts, capacity, resume);
        if (folded_probes(fast))
            return find_multi<false, true>(fast, data, length, from, starts, capacity, resume);
        return find_multi<false, false>(fast, data, length, from, starts, capacity, resume);
    }
};

} // namespace
