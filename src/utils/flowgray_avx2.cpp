/*
 * Converts each block of eight interleaved int16 (x, y) vectors to eight grey bytes: the
 * components are divided by 16, and their magnitude is scaled, capped at 255 and truncated. For
 * (48, 64) the magnitude is 5, and 5 * 3.5777087 gives grey 17.
 */
#include <immintrin.h>

#include "utils/UtilsKernels.h"

namespace QOCF {
namespace kernels {

void FlowGrayBlocks_AVX2(const int16_t *flow, uint8_t *gray, int32_t blocks)
{
    const __m256 sixteenth = _mm256_set1_ps(0.0625f);
    const __m256 scale = _mm256_set1_ps(3.5777087f);
    const __m256 maxGray = _mm256_set1_ps(255.0f);
    for (int32_t b = 0; b < blocks; ++b) {
        // Eight interleaved vectors: x in the low, y in the high half of each 32-bit lane.
        const __m256i xy = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(flow + 16 * b));
        // The left shift discards y and the arithmetic right shift sign-extends x.
        const __m256i x = _mm256_srai_epi32(_mm256_slli_epi32(xy, 16), 16);
        const __m256i y = _mm256_srai_epi32(xy, 16);
        const __m256 fx = _mm256_mul_ps(_mm256_cvtepi32_ps(x), sixteenth);
        const __m256 fy = _mm256_mul_ps(_mm256_cvtepi32_ps(y), sixteenth);
        const __m256 m = _mm256_sqrt_ps(_mm256_add_ps(_mm256_mul_ps(fx, fx), _mm256_mul_ps(fy, fy)));
        const __m256i g = _mm256_cvttps_epi32(_mm256_min_ps(_mm256_mul_ps(m, scale), maxGray));
        // Packing the two 128-bit halves separately keeps the lanes in order without a permute.
        const __m128i words = _mm_packs_epi32(_mm256_castsi256_si128(g), _mm256_extracti128_si256(g, 1));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(gray + 8 * b), _mm_packus_epi16(words, words));
    }
}

} // namespace kernels
} // namespace QOCF
