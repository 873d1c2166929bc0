#include <emmintrin.h>

#include "utils/UtilsKernels.h"

namespace QOCF {
namespace kernels {

void Threshold_SSE2(const uint8_t *src, uint8_t *dst, size_t n, int32_t lowEnd, int32_t highStart)
{
    // v < lowEnd  <=>  v <= lowEnd - 1  <=>  subs(v, lowEnd - 1) == 0, for lowEnd >= 1;
    // v >= highStart  <=>  subs(highStart, v) == 0, for highStart <= 255.
    // The two enable masks switch a side off at lowEnd 0 and highStart 256.
    const __m128i lowLast = _mm_set1_epi8(static_cast<char>(lowEnd > 0 ? lowEnd - 1 : 0));
    const __m128i highFirst = _mm_set1_epi8(static_cast<char>(highStart < 256 ? highStart : 0));
    const __m128i lowOn = _mm_set1_epi8(static_cast<char>(lowEnd > 0 ? 0xFF : 0));
    const __m128i highOn = _mm_set1_epi8(static_cast<char>(highStart < 256 ? 0xFF : 0));
    const __m128i zero = _mm_setzero_si128();
    const __m128i one = _mm_set1_epi8(1);
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i));
        const __m128i low = _mm_and_si128(_mm_cmpeq_epi8(_mm_subs_epu8(v, lowLast), zero), lowOn);
        const __m128i high = _mm_and_si128(_mm_cmpeq_epi8(_mm_subs_epu8(highFirst, v), zero), highOn);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), _mm_and_si128(_mm_or_si128(low, high), one));
    }
    Threshold_C(src + i, dst + i, n - i, lowEnd, highStart);
}

} // namespace kernels
} // namespace QOCF
