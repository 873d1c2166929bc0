/*
 * Writes the absolute difference of each byte pair from a and b to dst. Loops of 64, 32 and 16
 * bytes share the index i, each starting where the wider one stopped, and AbsDiff_C takes the
 * remaining 0 to 15 bytes. For n = 100 that is one step of 64, one of 32 and 4 bytes in AbsDiff_C.
 * Loads and stores are unaligned, so the pointers need no alignment.
 */
#include <immintrin.h>

#include "utils/UtilsKernels.h"

namespace QOCF {
namespace kernels {

void AbsDiff_AVX2(const uint8_t *a, const uint8_t *b, uint8_t *dst, size_t n)
{
    size_t i = 0;
    // Two vectors per step keep two independent load/store streams in flight.
    for (; i + 64 <= n; i += 64) {
        const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(a + i));
        const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(b + i));
        const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(a + i + 32));
        const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(b + i + 32));
        // Unsigned saturating subtraction clamps negative results to 0, so OR-ing both directions
        // yields the absolute difference: for 10 and 250 it is 0 | 240 = 240.
        const __m256i d0 = _mm256_or_si256(_mm256_subs_epu8(a0, b0), _mm256_subs_epu8(b0, a0));
        const __m256i d1 = _mm256_or_si256(_mm256_subs_epu8(a1, b1), _mm256_subs_epu8(b1, a1));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + i), d0);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + i + 32), d1);
    }
    for (; i + 32 <= n; i += 32) {
        const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(a + i));
        const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(b + i));
        const __m256i d = _mm256_or_si256(_mm256_subs_epu8(va, vb), _mm256_subs_epu8(vb, va));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + i), d);
    }
    for (; i + 16 <= n; i += 16) {
        const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a + i));
        const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + i));
        const __m128i d = _mm_or_si128(_mm_subs_epu8(va, vb), _mm_subs_epu8(vb, va));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), d);
    }
    AbsDiff_C(a + i, b + i, dst + i, n - i);
}

} // namespace kernels
} // namespace QOCF
