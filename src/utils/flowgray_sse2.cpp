#include <emmintrin.h>

#include <cstring>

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

// Magnitudes in pixels of four interleaved vectors, with the reference's
// operations in its order (the single-vector grey keeps the wrap-around of
// large magnitudes, so the components are not clamped here).
inline __m128 FourMagnitudes(__m128i xy)
{
    const __m128i x = _mm_srai_epi32(_mm_slli_epi32(xy, 16), 16);
    const __m128i y = _mm_srai_epi32(xy, 16);
    const __m128 sixteenth = _mm_set1_ps(0.0625f);
    const __m128 fx = _mm_mul_ps(_mm_cvtepi32_ps(x), sixteenth);
    const __m128 fy = _mm_mul_ps(_mm_cvtepi32_ps(y), sixteenth);
    return _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(fx, fx), _mm_mul_ps(fy, fy)));
}

// Single-vector greys of four vectors at gray; returns the lanes (bits 0-3)
// whose magnitude exceeds 255 pixels.
inline int FourSingleGrays(const int16_t *flow, uint8_t *gray)
{
    const __m128 m = FourMagnitudes(_mm_loadu_si128(reinterpret_cast<const __m128i *>(flow)));
    const __m128i g = _mm_cvttps_epi32(_mm_mul_ps(_mm_div_ps(m, _mm_set1_ps(71.554176f)), _mm_set1_ps(256.0f)));
    // The low byte of each int32: mask, then narrow without saturating.
    const __m128i words = _mm_packs_epi32(_mm_and_si128(g, _mm_set1_epi32(0xFF)), _mm_setzero_si128());
    const int32_t bytes = _mm_cvtsi128_si32(_mm_packus_epi16(words, words));
    std::memcpy(gray, &bytes, 4);
    return _mm_movemask_ps(_mm_cmpgt_ps(m, _mm_set1_ps(255.0f)));
}

} // namespace

int32_t FlowGraySingle_SSE2(const int16_t *flow, uint8_t *gray, int32_t n)
{
    if (n < 4) {
        return FlowGraySingle_C(flow, gray, n);
    }
    int32_t over = 0;
    int32_t i = 0;
    for (; i + 4 <= n; i += 4) {
        over += __builtin_popcount(static_cast<unsigned>(FourSingleGrays(flow + 2 * i, gray + i)));
    }
    if (i < n) {
        // Last four vectors, ending at n: the lanes before i are rewritten
        // with the same bytes and not counted again.
        const int32_t start = n - 4;
        const unsigned lanes = static_cast<unsigned>(FourSingleGrays(flow + 2 * start, gray + start));
        over += __builtin_popcount(lanes >> (i - start));
    }
    return over;
}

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
