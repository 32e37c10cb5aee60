// The vector kernel over 32-byte AVX2 vectors, compiled also for BMI1, BMI2 and
// POPCNT (which every AVX2 CPU has) and used only when the CPU reports all
// four (fast_kernel() checks before choosing it).
#if defined(__x86_64__)

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,bmi,bmi2,popcnt"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,bmi,bmi2,popcnt")
#endif

#include "engine/kernel/vector_kernel.h"

namespace {

// Supplies VectorKernel with its byte-wise operations on 32-byte vectors: compares yield 0xff or
// 0x00 per byte, which bits() packs into a mask, while sub_bytes, byte_sums, add_sums and total
// turn such compares into a count.
struct Avx2Ops {
    using Vector = __m256i;
    static constexpr std::size_t width = 32;
    static constexpr std::uint32_t all_bits = 0xffffffffu;
    // Needs no alignment, but all 32 bytes from at must be readable.
    static Vector load(const std::uint8_t* at) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    }
    static Vector splat(std::uint8_t byte) {
        return _mm256_set1_epi8(static_cast<char>(byte));
    }
    static Vector equal(Vector a, Vector b) {
        return _mm256_cmpeq_epi8(a, b);
    }
    static Vector bit_or(Vector a, Vector b) {
        return _mm256_or_si256(a, b);
    }
    static Vector bit_and(Vector a, Vector b) {
        return _mm256_and_si256(a, b);
    }
    // Bit i is the top bit of byte i, so the lowest set bit is the earliest address.
    static std::uint32_t bits(Vector v) {
        return static_cast<std::uint32_t>(_mm256_movemask_epi8(v));
    }
    static Vector zero() {
        return _mm256_setzero_si256();
    }
    // Subtracting an equal() result adds one per matching byte, as 0xff is -1; a counter wraps
    // after 255.
    static Vector sub_bytes(Vector a, Vector b) {
        return _mm256_sub_epi8(a, b);
    }
    // Gives four 64-bit sums of eight counters each, at most 8 * 255 = 2040.
    static Vector byte_sums(Vector counters) {
        return _mm256_sad_epu8(counters, zero());
    }
    static Vector add_sums(Vector a, Vector b) {
        return _mm256_add_epi64(a, b);
    }
    // Sums of 1, 2, 3, 4 fold to 4, 6, then 10.
    static std::uint64_t total(Vector sums) {
        const __m128i halves =
            _mm_add_epi64(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
        return static_cast<std::uint64_t>(_mm_cvtsi128_si64(halves)) +
               static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(halves, halves)));
    }
};

using Kernel = VectorKernel<Avx2Ops>;

} // namespace

const FastKernel avx2_fast_kernel = {"avx2", Kernel::count, Kernel::find, Kernel::filter_hits};

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif
