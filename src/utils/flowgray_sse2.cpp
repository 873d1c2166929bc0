#include <emmintrin.h>

#include "utils/UtilsKernels.h"

namespace QOCF {
namespace kernels {

namespace {

// Grey of four interleaved (x, y) int16 vectors as four int32 lanes, with the
// reference's IEEE operations in the reference's order.
inline __m128i FourGrays(__m128i xy)
{
    const __m128i x = _mm_srai_epi32(_mm_slli_epi32(xy, 16), 16);
    const __m128i y = _mm_srai_epi32(xy, 16);
    const __m128 sixteenth = _mm_set1_ps(0.0625f);
    const __m128 fx = _mm_mul_ps(_mm_cvtepi32_ps(x), sixteenth);
    const __m128 fy = _mm_mul_ps(_mm_cvtepi32_ps(y), sixteenth);
    const __m128 m = _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(fx, fx), _mm_mul_ps(fy, fy)));
    const __m128 g = _mm_min_ps(_mm_mul_ps(m, _mm_set1_ps(3.5777087f)), _mm_set1_ps(255.0f));
    return _mm_cvttps_epi32(g);
}

} // namespace

void FlowGrayBlocks_SSE2(const int16_t *flow, uint8_t *gray, int32_t blocks)
{
    int32_t b = 0;
    // Two blocks per step: four independent square roots in flight.
    for (; b + 2 <= blocks; b += 2) {
        const __m128i *p = reinterpret_cast<const __m128i *>(flow + 16 * b);
        const __m128i g0 = FourGrays(_mm_loadu_si128(p));
        const __m128i g1 = FourGrays(_mm_loadu_si128(p + 1));
        const __m128i g2 = FourGrays(_mm_loadu_si128(p + 2));
        const __m128i g3 = FourGrays(_mm_loadu_si128(p + 3));
        const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(g0, g1), _mm_packs_epi32(g2, g3));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(gray + 8 * b), bytes);
    }
    for (; b < blocks; ++b) {
        const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(flow + 16 * b));
        const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(flow + 16 * b + 8));
        const __m128i words = _mm_packs_epi32(FourGrays(v0), FourGrays(v1));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(gray + 8 * b), _mm_packus_epi16(words, words));
    }
}

} // namespace kernels
} // namespace QOCF
