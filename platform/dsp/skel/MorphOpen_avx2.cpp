#include "MorphOpen.h"

#include <immintrin.h>

namespace mojdsp {

namespace {

inline __m256i Load(const uint8_t *p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)); }

// Saturating sum of the 3 x 3 window whose top-left byte is at p.
inline __m256i WindowSum(const uint8_t *p, int stride)
{
    __m256i s = _mm256_adds_epu8(_mm256_adds_epu8(Load(p), Load(p + 1)), Load(p + 2));
    p += stride;
    s = _mm256_adds_epu8(s, _mm256_adds_epu8(_mm256_adds_epu8(Load(p), Load(p + 1)), Load(p + 2)));
    p += stride;
    return _mm256_adds_epu8(s, _mm256_adds_epu8(_mm256_adds_epu8(Load(p), Load(p + 1)), Load(p + 2)));
}

inline __m256i WindowOr(const uint8_t *p, int stride)
{
    __m256i s = _mm256_or_si256(_mm256_or_si256(Load(p), Load(p + 1)), Load(p + 2));
    p += stride;
    s = _mm256_or_si256(s, _mm256_or_si256(_mm256_or_si256(Load(p), Load(p + 1)), Load(p + 2)));
    p += stride;
    return _mm256_or_si256(s, _mm256_or_si256(_mm256_or_si256(Load(p), Load(p + 1)), Load(p + 2)));
}

} // namespace

void MorphOpen3x3Avx2(const uint8_t *src, uint8_t *tmp, uint8_t *dst, int width, int height, int stride)
{
    if (width < 1 || height < 1) {
        return;
    }
    MorphClearBorderRows(tmp, width, height, stride);
    MorphClearBorderRows(dst, width, height, stride);
    const __m256i one = _mm256_set1_epi8(1);
    const __m256i eight = _mm256_set1_epi8(8);
    // A vector at x covers pixels x .. x + 31 and reads columns x - 1 .. x + 32,
    // so it must end at or before the last column.
    for (int r = 1; r < height - 1; ++r) {
        const uint8_t *top = src + (r - 1) * stride;
        uint8_t *out = tmp + r * stride;
        int x = 1;
        for (; x + 32 <= width - 1; x += 32) {
            __m256i s = WindowSum(top + x - 1, stride);
            // s > 8  <=>  s - 8 (saturating) != 0
            __m256i le8 = _mm256_cmpeq_epi8(_mm256_subs_epu8(s, eight), _mm256_setzero_si256());
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + x), _mm256_andnot_si256(le8, one));
        }
        // A row wide enough for one vector ends with a vector on its last
        // interior pixel; it rewrites some pixels with the values they hold.
        if (x < width - 1 && width - 1 - 32 >= 1) {
            x = width - 1 - 32;
            __m256i s = WindowSum(top + x - 1, stride);
            // s > 8  <=>  s - 8 (saturating) != 0
            __m256i le8 = _mm256_cmpeq_epi8(_mm256_subs_epu8(s, eight), _mm256_setzero_si256());
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + x), _mm256_andnot_si256(le8, one));
            x = width - 1;
        }
        MorphErodeRowRef(src, tmp, width, stride, r, x);
    }
    for (int r = 1; r < height - 1; ++r) {
        const uint8_t *top = tmp + (r - 1) * stride;
        uint8_t *out = dst + r * stride;
        int x = 1;
        for (; x + 32 <= width - 1; x += 32) {
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + x), _mm256_min_epu8(WindowOr(top + x - 1, stride), one));
        }
        // A row wide enough for one vector ends with a vector on its last
        // interior pixel; it rewrites some pixels with the values they hold.
        if (x < width - 1 && width - 1 - 32 >= 1) {
            x = width - 1 - 32;
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + x), _mm256_min_epu8(WindowOr(top + x - 1, stride), one));
            x = width - 1;
        }
        MorphDilateRowRef(tmp, dst, width, stride, r, x);
    }
}

} // namespace mojdsp
