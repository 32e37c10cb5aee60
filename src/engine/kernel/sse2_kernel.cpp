// The vector kernel over 16-byte SSE2 vectors, the x86-64 baseline.
#if defined(__x86_64__)

#include <emmintrin.h>

#include "engine/kernel/vector_kernel.h"

namespace {

// Supplies the SSE2 operations from which VectorKernel builds its count, find and filter_hits,
// exported below as one table. Compares give 0xff or 0 per byte, which callers either turn into a
// bit mask or subtract into byte counters.
struct Sse2Ops {
    using Vector = __m128i;
    static constexpr std::size_t width = 16;
    static constexpr std::uint32_t all_bits = 0xffff;
    // Unaligned load, since candidate starts and probe offsets fall on any address.
    static Vector load(const std::uint8_t* at) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    }
    static Vector splat(std::uint8_t byte) {
        return _mm_set1_epi8(static_cast<char>(byte));
    }
    static Vector equal(Vector a, Vector b) {
        return _mm_cmpeq_epi8(a, b);
    }
    static Vector bit_or(Vector a, Vector b) {
        return _mm_or_si128(a, b);
    }
    static Vector bit_and(Vector a, Vector b) {
        return _mm_and_si128(a, b);
    }
    // Bit i is the top bit of byte i; bits 16 to 31 stay zero, so a full match equals all_bits
    // exactly.
    static std::uint32_t bits(Vector v) {
        return static_cast<std::uint32_t>(_mm_movemask_epi8(v));
    }
    static Vector zero() {
        return _mm_setzero_si128();
    }
    // A hit is 0xff, or -1, so subtracting it adds one: 5 - 0xff wraps to 6.
    static Vector sub_bytes(Vector a, Vector b) {
        return _mm_sub_epi8(a, b);
    }
    // Each 8-byte half sums into its own 64-bit lane, at most 8 * 255 = 2040.
    static Vector byte_sums(Vector counters) {
        return _mm_sad_epu8(counters, zero());
    }
    static Vector add_sums(Vector a, Vector b) {
        return _mm_add_epi64(a, b);
    }
    static std::uint64_t total(Vector sums) {
        // Low lane plus high lane, which the unpack moves down first.
        return static_cast<std::uint64_t>(_mm_cvtsi128_si64(sums)) +
               static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
    }
};

using Kernel = VectorKernel<Sse2Ops>;

} // namespace

const FastKernel sse2_fast_kernel = {"sse2", Kernel::count, Kernel::find, Kernel::filter_hits};

#endif
