#include <emmintrin.h>

#include "utils/UtilsKernels.h"

namespace QOCF {
namespace kernels {

void AbsDiff_SSE2(const uint8_t *a, const uint8_t *b, uint8_t *dst, size_t n)
{
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a + i));
        const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + i));
        // One of the two saturating differences is 0, the other is |a - b|.
        const __m128i d = _mm_or_si128(_mm_subs_epu8(va, vb), _mm_subs_epu8(vb, va));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), d);
    }
    AbsDiff_C(a + i, b + i, dst + i, n - i);
}

} // namespace kernels
} // namespace QOCF
