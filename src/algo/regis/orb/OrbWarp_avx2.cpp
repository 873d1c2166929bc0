// Row offsets of the warp, eight pixels per step with AVX2: the same
// single-precision operations in the same order as the plain build (true
// division, ordered compares so that NaN fails the range test).

#if defined(__x86_64__)

#include <immintrin.h>

#include "OrbWarp.h"

namespace orb {

void WarpRowAvx2(const float h[9], float fy, uint32_t width, uint32_t height, int32_t rowStep, int32_t *off)
{
    const int32_t lastU = static_cast<int32_t>(width - 1), lastV = static_cast<int32_t>(height - 1);
    const __m256 h0 = _mm256_set1_ps(h[0]), h3 = _mm256_set1_ps(h[3]), h6 = _mm256_set1_ps(h[6]);
    const __m256 h2 = _mm256_set1_ps(h[2]), h5 = _mm256_set1_ps(h[5]);
    const __m256 h1y = _mm256_set1_ps(h[1] * fy), h4y = _mm256_set1_ps(h[4] * fy), h7y = _mm256_set1_ps(h[7] * fy);
    const __m256 one = _mm256_set1_ps(1.0f), zero = _mm256_setzero_ps();
    const __m256 half = _mm256_set1_ps(0.5f), mhalf = _mm256_set1_ps(-0.5f);
    const __m256i lastUv = _mm256_set1_epi32(lastU), lastVv = _mm256_set1_epi32(lastV);
    const __m256i step = _mm256_set1_epi32(rowStep), none = _mm256_set1_epi32(-1);
    const __m256i mone = _mm256_set1_epi32(-1);
    __m256i xi = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i eight = _mm256_set1_epi32(8);
    uint32_t x = 0;
    for (; x + 8 <= width; x += 8) {
        const __m256 fx = _mm256_cvtepi32_ps(xi);
        xi = _mm256_add_epi32(xi, eight);
        const __m256 w = _mm256_div_ps(one, _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(h6, fx), h7y), one));
        const __m256 u = _mm256_mul_ps(w, _mm256_add_ps(h2, _mm256_add_ps(_mm256_mul_ps(h0, fx), h1y)));
        const __m256 v = _mm256_mul_ps(w, _mm256_add_ps(h5, _mm256_add_ps(_mm256_mul_ps(h3, fx), h4y)));
        // No separate range test on the floats: a coordinate at or beyond -1
        // or the far edge rounds to an integer outside the image, and NaN or
        // one beyond 32 bits converts to INT32_MIN, outside as well; the plain
        // code's outcome (-1) follows from the integer test alone.
        const __m256 ru = _mm256_add_ps(u, _mm256_blendv_ps(mhalf, half, _mm256_cmp_ps(u, zero, _CMP_GT_OQ)));
        const __m256 rv = _mm256_add_ps(v, _mm256_blendv_ps(mhalf, half, _mm256_cmp_ps(v, zero, _CMP_GT_OQ)));
        const __m256i iu = _mm256_cvttps_epi32(ru);
        const __m256i iv = _mm256_cvttps_epi32(rv);
        // iu >= 0 as iu > -1; iu <= last as !(iu > last).
        const __m256i inside = _mm256_andnot_si256(
            _mm256_or_si256(_mm256_cmpgt_epi32(iu, lastUv), _mm256_cmpgt_epi32(iv, lastVv)),
            _mm256_and_si256(_mm256_cmpgt_epi32(iu, mone), _mm256_cmpgt_epi32(iv, mone)));
        const __m256i o = _mm256_add_epi32(_mm256_mullo_epi32(iv, step), iu);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(off + x), _mm256_blendv_epi8(none, o, inside));
    }
    // The last few columns through the plain code: the same arithmetic.
    WarpRowFrom(x, h, fy, width, height, rowStep, off);
}

} // namespace orb

#endif
