#include "MorphOpen.h"

#include <emmintrin.h>

namespace mojdsp {

namespace {

inline __m128i Load(const uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }

// Saturating sum of the 3 x 3 window whose top-left byte is at p.
inline __m128i WindowSum(const uint8_t *p, int stride)
{
    __m128i s = _mm_adds_epu8(_mm_adds_epu8(Load(p), Load(p + 1)), Load(p + 2));
    p += stride;
    s = _mm_adds_epu8(s, _mm_adds_epu8(_mm_adds_epu8(Load(p), Load(p + 1)), Load(p + 2)));
    p += stride;
    return _mm_adds_epu8(s, _mm_adds_epu8(_mm_adds_epu8(Load(p), Load(p + 1)), Load(p + 2)));
}

inline __m128i WindowOr(const uint8_t *p, int stride)
{
    __m128i s = _mm_or_si128(_mm_or_si128(Load(p), Load(p + 1)), Load(p + 2));
    p += stride;
    s = _mm_or_si128(s, _mm_or_si128(_mm_or_si128(Load(p), Load(p + 1)), Load(p + 2)));
    p += stride;
    return _mm_or_si128(s, _mm_or_si128(_mm_or_si128(Load(p), Load(p + 1)), Load(p + 2)));
}

} // namespace

void MorphOpen3x3Sse2(const uint8_t *src, uint8_t *tmp, uint8_t *dst, int width, int height, int stride)
{
    if (width < 1 || height < 1) {
        return;
    }
    MorphClearBorderRows(tmp, width, height, stride);
    MorphClearBorderRows(dst, width, height, stride);
    const __m128i one = _mm_set1_epi8(1);
    const __m128i eight = _mm_set1_epi8(8);
    // A vector at x covers pixels x .. x + 15 and reads columns x - 1 .. x + 16,
    // so it must end at or before the last column.
    for (int r = 1; r < height - 1; ++r) {
        const uint8_t *top = src + (r - 1) * stride;
        uint8_t *out = tmp + r * stride;
        int x = 1;
        for (; x + 16 <= width - 1; x += 16) {
            __m128i s = WindowSum(top + x - 1, stride);
            // s > 8  <=>  s - 8 (saturating) != 0
            __m128i le8 = _mm_cmpeq_epi8(_mm_subs_epu8(s, eight), _mm_setzero_si128());
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + x), _mm_andnot_si128(le8, one));
        }
        // A row wide enough for one vector ends with a vector on its last
        // interior pixel; it rewrites some pixels with the values they hold.
        if (x < width - 1 && width - 1 - 16 >= 1) {
            x = width - 1 - 16;
            __m128i s = WindowSum(top + x - 1, stride);
            // s > 8  <=>  s - 8 (saturating) != 0
            __m128i le8 = _mm_cmpeq_epi8(_mm_subs_epu8(s, eight), _mm_setzero_si128());
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + x), _mm_andnot_si128(le8, one));
            x = width - 1;
        }
        MorphErodeRowRef(src, tmp, width, stride, r, x);
    }
    for (int r = 1; r < height - 1; ++r) {
        const uint8_t *top = tmp + (r - 1) * stride;
        uint8_t *out = dst + r * stride;
        int x = 1;
        for (; x + 16 <= width - 1; x += 16) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + x), _mm_min_epu8(WindowOr(top + x - 1, stride), one));
        }
        // A row wide enough for one vector ends with a vector on its last
        // interior pixel; it rewrites some pixels with the values they hold.
        if (x < width - 1 && width - 1 - 16 >= 1) {
            x = width - 1 - 16;
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + x), _mm_min_epu8(WindowOr(top + x - 1, stride), one));
            x = width - 1;
        }
        MorphDilateRowRef(tmp, dst, width, stride, r, x);
    }
}

} // namespace mojdsp
