/*
 * Produces one row of truncated 2x2 means from two source rows. EightOutputs adds the PairSums of
 * both rows and returns 16-bit lanes, which the loops pack to bytes, 16 and then 8 outputs at a
 * time; DownsampleRow_C covers the rest.
 */
#include <emmintrin.h>

#include "utils/UtilsKernels.h"

namespace QOCF {
namespace kernels {

namespace {

// Sums of horizontal byte pairs as eight 16-bit lanes.
inline __m128i PairSums(__m128i v)
{
    // The mask keeps the first byte of each pair and the shift isolates the second: bytes 200, 100
    // form the lane 0x64C8, giving 200 + 100 = 300.
    const __m128i low = _mm_and_si128(v, _mm_set1_epi16(0x00FF));
    return _mm_add_epi16(low, _mm_srli_epi16(v, 8));
}

inline __m128i EightOutputs(const uint8_t *r0, const uint8_t *r1)
{
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(r0));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(r1));
    // At most 4 * 255 = 1020: no 16-bit overflow, and >> 2 fits a byte.
    return _mm_srli_epi16(_mm_add_epi16(PairSums(a), PairSums(b)), 2);
}

} // namespace

void DownsampleRow_SSE2(const uint8_t *r0, const uint8_t *r1, uint8_t *dst, int32_t dstW)
{
    int32_t j = 0;
    for (; j + 16 <= dstW; j += 16) {
        const __m128i lo = EightOutputs(r0 + 2 * j, r1 + 2 * j);
        const __m128i hi = EightOutputs(r0 + 2 * j + 16, r1 + 2 * j + 16);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + j), _mm_packus_epi16(lo, hi));
    }
    for (; j + 8 <= dstW; j += 8) {
        const __m128i lo = EightOutputs(r0 + 2 * j, r1 + 2 * j);
        // Only the low 8 bytes are stored, so the second lo merely fills the unused half.
        _mm_storel_epi64(reinterpret_cast<__m128i *>(dst + j), _mm_packus_epi16(lo, lo));
    }
    DownsampleRow_C(r0 + 2 * j, r1 + 2 * j, dst + j, dstW - j);
}

} // namespace kernels
} // namespace QOCF
