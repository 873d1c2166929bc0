/*
 * Writes 1 where a source byte is below lowEnd or at least highStart, and 0 elsewhere, 32 bytes
 * per step; Threshold_C takes the last 0 to 31.
 */
#include <immintrin.h>

#include "utils/UtilsKernels.h"

namespace QOCF {
namespace kernels {

void Threshold_AVX2(const uint8_t *src, uint8_t *dst, size_t n, int32_t lowEnd, int32_t highStart)
{
    // Same bounds as the SSE2 kernel: v <= lowEnd - 1 and highStart <= v,
    // each switched off by its enable mask at 0 and 256.
    const __m256i lowLast = _mm256_set1_epi8(static_cast<char>(lowEnd > 0 ? lowEnd - 1 : 0));
    const __m256i highFirst = _mm256_set1_epi8(static_cast<char>(highStart < 256 ? highStart : 0));
    // Needed because at lowEnd 0 the bound lowLast is also 0, which would still match v = 0.
    const __m256i lowOn = _mm256_set1_epi8(static_cast<char>(lowEnd > 0 ? 0xFF : 0));
    const __m256i highOn = _mm256_set1_epi8(static_cast<char>(highStart < 256 ? 0xFF : 0));
    const __m256i zero = _mm256_setzero_si256();
    const __m256i one = _mm256_set1_epi8(1);
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + i));
        // A saturating difference of zero means v <= lowLast as unsigned bytes. With lowEnd 50, v
        // = 49 leaves 0 and matches, while v = 50 leaves 1.
        const __m256i low = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_subs_epu8(v, lowLast), zero), lowOn);
        const __m256i high = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_subs_epu8(highFirst, v), zero), highOn);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + i), _mm256_and_si256(_mm256_or_si256(low, high), one));
    }
    Threshold_C(src + i, dst + i, n - i, lowEnd, highStart);
}

} // namespace kernels
} // namespace QOCF
