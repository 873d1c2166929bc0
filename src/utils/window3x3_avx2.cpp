#include <immintrin.h>

#include "utils/UtilsKernels.h"

namespace QOCF {
namespace kernels {

namespace {

inline __m256i Load(const uint8_t *p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

inline __m256i ColumnSums(const uint8_t *r0, const uint8_t *r1, const uint8_t *r2)
{
    return _mm256_adds_epu8(_mm256_adds_epu8(Load(r0), Load(r1)), Load(r2));
}

} // namespace

// Saturating sums as in the SSE2 kernel (exact for thr <= 254), 32 columns per step.
void Window3x3Row_AVX2(const uint8_t *r0, const uint8_t *r1, const uint8_t *r2, uint8_t *out, int32_t width,
                       int32_t thr)
{
    const __m256i threshold = _mm256_set1_epi8(static_cast<char>(thr));
    const __m256i zero = _mm256_setzero_si256();
    const __m256i one = _mm256_set1_epi8(1);
    auto block = [&](int32_t c) {
        const __m256i left = ColumnSums(r0 + c - 1, r1 + c - 1, r2 + c - 1);
        const __m256i mid = ColumnSums(r0 + c, r1 + c, r2 + c);
        const __m256i right = ColumnSums(r0 + c + 1, r1 + c + 1, r2 + c + 1);
        const __m256i sum = _mm256_adds_epu8(_mm256_adds_epu8(left, mid), right);
        const __m256i notAbove = _mm256_cmpeq_epi8(_mm256_subs_epu8(sum, threshold), zero);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + c), _mm256_andnot_si256(notAbove, one));
    };
    int32_t c = 1;
    for (; c + 33 <= width; c += 32) {
        block(c);
    }
    if (c > 1 && c < width - 1) {
        // The last columns as one more vector ending at width - 2: it rewrites
        // some outputs with the same values (out never aliases the rows), and
        // keeps a row of 320 from spending a tenth of its columns in scalar code.
        block(width - 33);
        return;
    }
    const int32_t done = c - 1;
    Window3x3Row_C(r0 + done, r1 + done, r2 + done, out + done, width - done, thr);
}

} // namespace kernels
} // namespace QOCF
