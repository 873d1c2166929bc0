/*
 * Halves two source rows into one output row: each output byte is the sum of a 2x2 source block
 * shifted right by 2, which rounds the mean down. Loops of 32, 16 and 8 outputs share j, and
 * DownsampleRow_C finishes the last 0 to 7. Source offsets are 2 * j because an output consumes
 * two bytes of each row.
 */
#include <immintrin.h>

#include "utils/UtilsKernels.h"

namespace QOCF {
namespace kernels {

namespace {

inline __m256i SixteenOutputs(const uint8_t *r0, const uint8_t *r1)
{
    // maddubs reads its first operand as unsigned and its second as signed, so the pixels must
    // come first; swapped, a pixel of 200 would count as -56.
    const __m256i ones = _mm256_set1_epi8(1);
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(r0));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(r1));
    // Pair sums are at most 510, far from the 16-bit saturation of maddubs.
    const __m256i sum = _mm256_add_epi16(_mm256_maddubs_epi16(a, ones), _mm256_maddubs_epi16(b, ones));
    return _mm256_srli_epi16(sum, 2);
}

inline __m128i EightOutputs(const uint8_t *r0, const uint8_t *r1)
{
    const __m128i ones = _mm_set1_epi8(1);
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(r0));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(r1));
    const __m128i sum = _mm_add_epi16(_mm_maddubs_epi16(a, ones), _mm_maddubs_epi16(b, ones));
    return _mm_srli_epi16(sum, 2);
}

} // namespace

void DownsampleRow_AVX2(const uint8_t *r0, const uint8_t *r1, uint8_t *dst, int32_t dstW)
{
    int32_t j = 0;
    for (; j + 32 <= dstW; j += 32) {
        const __m256i lo = SixteenOutputs(r0 + 2 * j, r1 + 2 * j);
        const __m256i hi = SixteenOutputs(r0 + 2 * j + 32, r1 + 2 * j + 32);
        // packus works per 128-bit lane; restore the order of the 64-bit quarters.
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(lo, hi), 0xD8);
        // The 0xD8 selector takes quarters 0, 2, 1, 3, turning lo0 hi0 lo1 hi1 into lo0 lo1 hi0
        // hi1.
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + j), packed);
    }
    for (; j + 16 <= dstW; j += 16) {
        const __m128i lo = EightOutputs(r0 + 2 * j, r1 + 2 * j);
        const __m128i hi = EightOutputs(r0 + 2 * j + 16, r1 + 2 * j + 16);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + j), _mm_packus_epi16(lo, hi));
    }
    for (; j + 8 <= dstW; j += 8) {
        const __m128i lo = EightOutputs(r0 + 2 * j, r1 + 2 * j);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(dst + j), _mm_packus_epi16(lo, lo));
    }
    DownsampleRow_C(r0 + 2 * j, r1 + 2 * j, dst + j, dstW - j);
}

} // namespace kernels
} // namespace QOCF
