#include <emmintrin.h>

#include "utils/UtilsKernels.h"

namespace QOCF {
namespace kernels {

namespace {

inline __m128i Load(const uint8_t *p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

inline __m128i ColumnSums(const uint8_t *r0, const uint8_t *r1, const uint8_t *r2)
{
    return _mm_adds_epu8(_mm_adds_epu8(Load(r0), Load(r1)), Load(r2));
}

} // namespace

// Saturating byte sums give min(sum, 255) whatever the grouping (all terms
// are non-negative), and for thr <= 254 min(sum, 255) > thr exactly when
// sum > thr: sixteen window tests per step with the reference's results.
void Window3x3Row_SSE2(const uint8_t *r0, const uint8_t *r1, const uint8_t *r2, uint8_t *out, int32_t width,
                       int32_t thr)
{
    const __m128i threshold = _mm_set1_epi8(static_cast<char>(thr));
    const __m128i zero = _mm_setzero_si128();
    const __m128i one = _mm_set1_epi8(1);
    auto block = [&](int32_t c) {
        const __m128i left = ColumnSums(r0 + c - 1, r1 + c - 1, r2 + c - 1);
        const __m128i mid = ColumnSums(r0 + c, r1 + c, r2 + c);
        const __m128i right = ColumnSums(r0 + c + 1, r1 + c + 1, r2 + c + 1);
        const __m128i sum = _mm_adds_epu8(_mm_adds_epu8(left, mid), right);
        const __m128i notAbove = _mm_cmpeq_epi8(_mm_subs_epu8(sum, threshold), zero);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + c), _mm_andnot_si128(notAbove, one));
    };
    int32_t c = 1;
    // Columns c .. c + 15 read up to c + 16, which must stay below width.
    for (; c + 17 <= width; c += 16) {
        block(c);
    }
    if (c > 1 && c < width - 1) {
        // The last columns as one more vector ending at width - 2: it rewrites
        // some outputs with the same values (out never aliases the rows).
        block(width - 17);
        return;
    }
    const int32_t done = c - 1;
    Window3x3Row_C(r0 + done, r1 + done, r2 + done, out + done, width - done, thr);
}

} // namespace kernels
} // namespace QOCF
