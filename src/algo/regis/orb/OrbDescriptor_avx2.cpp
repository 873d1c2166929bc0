// The descriptor sampling built for AVX2: eight pattern points per step are
// rotated, rounded (halves away from zero) and mirrored in registers with the
// same single-precision operations as the plain build; the pixel pairs are
// then compared from the offsets. (32-bit gathers of the pixels were no faster
// here than the byte loads.)

#if defined(__x86_64__)

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "OrbDescriptor.h"
#include "OrbPattern.h"

namespace orb {
namespace {

// RoundHalfAway in lanes: truncate, then step by one where the remainder
// reaches a half.
inline __m256i RoundLanes(__m256 v)
{
    const __m256i i = _mm256_cvttps_epi32(v);
    const __m256 frac = _mm256_sub_ps(v, _mm256_cvtepi32_ps(i));
    const __m256i up = _mm256_castps_si256(_mm256_cmp_ps(frac, _mm256_set1_ps(0.5f), _CMP_GE_OQ));
    const __m256i down = _mm256_castps_si256(_mm256_cmp_ps(frac, _mm256_set1_ps(-0.5f), _CMP_LE_OQ));
    // Masks are -1 where true: subtracting steps up, adding steps down.
    return _mm256_add_epi32(_mm256_sub_epi32(i, up), down);
}

// Image sides up to which the far-point rounding above is exact.
constexpr int32_t kExactHalfLimit = 1 << 22;

// Reflect in lanes (n > 0).
inline __m256i ReflectLanes(__m256i i, __m256i twoNm1, __m256i nm1)
{
    i = _mm256_blendv_epi8(i, _mm256_sub_epi32(twoNm1, i), _mm256_cmpgt_epi32(i, nm1));
    const __m256i zero = _mm256_setzero_si256();
    const __m256i neg = _mm256_cmpgt_epi32(zero, i);
    i = _mm256_blendv_epi8(i, _mm256_sub_epi32(_mm256_set1_epi32(-1), i), neg);
    return _mm256_min_epi32(_mm256_max_epi32(i, zero), nm1);
}

} // namespace

void MomentsAvx2(const uint8_t *c, ptrdiff_t stride, const MomentWeights &w, int32_t &m10, int32_t &m01)
{
    // Byte products in pairs (at most 2·15·255 each), then widened: exact.
    const __m256i ones = _mm256_set1_epi16(1);
    const uint8_t *row0 = c - 16;
    const __m256i u0 = _mm256_load_si256(reinterpret_cast<const __m256i *>(w.u[0]));
    __m256i acc10 = _mm256_madd_epi16(
        _mm256_maddubs_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(row0)), u0), ones);
    __m256i acc01 = _mm256_setzero_si256();
    for (int v = 1; v <= 15; v++) {
        const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(row0 + v * stride));
        const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(row0 - v * stride));
        const __m256i wu = _mm256_load_si256(reinterpret_cast<const __m256i *>(w.u[v]));
        const __m256i win = _mm256_load_si256(reinterpret_cast<const __m256i *>(w.in[v]));
        acc10 = _mm256_add_epi32(
            acc10, _mm256_madd_epi16(_mm256_add_epi16(_mm256_maddubs_epi16(lo, wu), _mm256_maddubs_epi16(hi, wu)), ones));
        acc01 = _mm256_add_epi32(
            acc01, _mm256_madd_epi16(_mm256_sub_epi16(_mm256_maddubs_epi16(lo, win), _mm256_maddubs_epi16(hi, win)),
                                     _mm256_set1_epi16(static_cast<int16_t>(v))));
    }
    // Horizontal sums of the eight lanes.
    const __m256i both = _mm256_hadd_epi32(acc10, acc01);  // per half: 10 10 01 01
    const __m128i sum = _mm_add_epi32(_mm256_castsi256_si128(both), _mm256_extracti128_si256(both, 1));
    m10 = _mm_extract_epi32(sum, 0) + _mm_extract_epi32(sum, 1);
    m01 = _mm_extract_epi32(sum, 2) + _mm_extract_epi32(sum, 3);
}

void DescribeAvx2(const float *px, const float *py, float c, float s, float fx, float fy, bool far, int32_t w,
                  int32_t h, int32_t stride, const uint8_t *img, int32_t *cols, int32_t *rows, uint8_t *out)
{
    (void)rows;
    const __m256 vc = _mm256_set1_ps(c), vs = _mm256_set1_ps(s);
    const __m256 vfx = _mm256_set1_ps(fx), vfy = _mm256_set1_ps(fy);
    const __m256i vstride = _mm256_set1_epi32(stride);
    const __m256i w2 = _mm256_set1_epi32(2 * w - 1), h2 = _mm256_set1_epi32(2 * h - 1);
    const __m256i w1 = _mm256_set1_epi32(w - 1), h1 = _mm256_set1_epi32(h - 1);
    const __m256i zero = _mm256_setzero_si256();
    // Where a rotated coordinate lies in [0.5, 2^23), its sum with one half
    // is exact up to a rounding that never crosses an integer, so truncating
    // that sum is the rounding of halves away from zero: two operations
    // instead of the general seven. Every coordinate of a far point (at least
    // 1 inside the image) qualifies; a group of a nearer point does when its
    // eight points round to positions inside the image.
    const bool halfExact = w <= kExactHalfLimit && h <= kExactHalfLimit;
    const __m256 half = _mm256_set1_ps(0.5f);
    if (far && halfExact) {
        for (int i = 0; i < kOrbPatternPoints; i += 8) {
            const __m256 x = _mm256_loadu_ps(px + i), y = _mm256_loadu_ps(py + i);
            const __m256 cv = _mm256_add_ps(_mm256_sub_ps(_mm256_mul_ps(vc, x), _mm256_mul_ps(vs, y)), vfx);
            const __m256 rv = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(vs, x), _mm256_mul_ps(vc, y)), vfy);
            const __m256i col = _mm256_cvttps_epi32(_mm256_add_ps(cv, half));
            const __m256i row = _mm256_cvttps_epi32(_mm256_add_ps(rv, half));
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(cols + i),
                                _mm256_add_epi32(col, _mm256_mullo_epi32(row, vstride)));
        }
    } else {
        // Below w - 0.5 (h - 0.5) a coordinate rounds to at most w - 1 (h - 1).
        const __m256 colEnd = _mm256_set1_ps(static_cast<float>(w) - 0.5f);
        const __m256 rowEnd = _mm256_set1_ps(static_cast<float>(h) - 0.5f);
        for (int i = 0; i < kOrbPatternPoints; i += 8) {
            const __m256 x = _mm256_loadu_ps(px + i), y = _mm256_loadu_ps(py + i);
            const __m256 cv = _mm256_add_ps(_mm256_sub_ps(_mm256_mul_ps(vc, x), _mm256_mul_ps(vs, y)), vfx);
            const __m256 rv = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(vs, x), _mm256_mul_ps(vc, y)), vfy);
            __m256i col, row;
            const __m256 inside =
                _mm256_and_ps(_mm256_and_ps(_mm256_cmp_ps(cv, half, _CMP_GE_OQ), _mm256_cmp_ps(cv, colEnd, _CMP_LT_OQ)),
                              _mm256_and_ps(_mm256_cmp_ps(rv, half, _CMP_GE_OQ), _mm256_cmp_ps(rv, rowEnd, _CMP_LT_OQ)));
            if (halfExact && _mm256_movemask_ps(inside) == 0xFF) {
                col = _mm256_cvttps_epi32(_mm256_add_ps(cv, half));
                row = _mm256_cvttps_epi32(_mm256_add_ps(rv, half));
            } else {
                col = RoundLanes(cv);
                row = RoundLanes(rv);
                if (!far) {
                    // Mirroring is the identity inside the image: only groups
                    // with a point outside pay for it.
                    const __m256i outside =
                        _mm256_or_si256(_mm256_or_si256(_mm256_cmpgt_epi32(col, w1), _mm256_cmpgt_epi32(row, h1)),
                                        _mm256_cmpgt_epi32(zero, _mm256_or_si256(col, row)));
                    if (_mm256_testz_si256(outside, outside) == 0) {
                        col = ReflectLanes(col, w2, w1);
                        row = ReflectLanes(row, h2, h1);
                    }
                }
            }
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(cols + i),
                                _mm256_add_epi32(col, _mm256_mullo_epi32(row, vstride)));
        }
    }
    // Bits enter from the top pair down, each doubling the word and adding
    // the comparison (a compare and an add with carry).
    for (int j = 0; j < 8; j++) {
        const int32_t *o = cols + 128 * j;
        uint64_t word = 0;
#pragma GCC unroll 64
        for (int b = 63; b >= 0; b--) {
            int64_t pair;
            std::memcpy(&pair, o + 2 * b, sizeof(pair));
            const uint32_t first = img[static_cast<int32_t>(pair)];
            __asm__("cmpb %[second], %b[first]\n\tadcq %[word], %[word]"
                    : [word] "+r"(word)
                    : [first] "q"(first), [second] "m"(img[pair >> 32])
                    : "cc");
        }
        std::memcpy(out + 8 * j, &word, sizeof(word));
    }
}

} // namespace orb

#endif
