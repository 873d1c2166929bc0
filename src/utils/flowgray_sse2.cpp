#include <emmintrin.h>

#include "utils/UtilsKernels.h"

namespace QOCF {
namespace kernels {

namespace {

// Grey of four interleaved (x, y) int16 vectors as four int32 lanes.
//
// The reference works on x/16 and y/16 in float. Scaling by a power of two is
// exact and commutes with every correctly rounded operation it performs, so
// its bytes equal trunc(min(sqrt(float(x*x + y*y)) * (3.5777087f / 16), 255))
// as long as x*x and y*y are exact in float (|x|, |y| < 4096): then its
// rounded sum of two exact squares is the rounding of the exact integer sum
// that pmaddwd forms. A component beyond 4095 sixteenths makes the magnitude
// at least 255.9 pixels, grey 255 in both forms, so clamping the components
// to +-4095 changes no byte and keeps the sum exact in int32 (it would wrap
// for x = y = -32768).
inline __m128i FourGrays(__m128i xy)
{
    const __m128i c = _mm_min_epi16(_mm_max_epi16(xy, _mm_set1_epi16(-4095)), _mm_set1_epi16(4095));
    const __m128 sum = _mm_cvtepi32_ps(_mm_madd_epi16(c, c));
    const __m128 g = _mm_mul_ps(_mm_sqrt_ps(sum), _mm_set1_ps(3.5777087f * 0.0625f));
    return _mm_cvttps_epi32(_mm_min_ps(g, _mm_set1_ps(255.0f)));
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
