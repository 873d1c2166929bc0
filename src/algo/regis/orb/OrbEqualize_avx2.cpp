// The table mapping with AVX2: the table as sixteen 16-entry slices, each
// looked up with the pixel's low nibble (one byte shuffle), and the slice
// chosen by the high nibble. Its lowest bit picks within a pair of slices
// for free: the shuffle gives 0 where bit 7 of its index is set, so the two
// lookups of a pair carry that bit set on opposite pixels and are or-ed. The
// other three bits choose by byte blends on masks that hold the bit in bit 7.
// Also the histogram's fold of the pair table: the plain loop compiled for
// AVX2 (eight 32-bit lanes instead of four).

#if defined(__x86_64__)

#include <immintrin.h>

#include "OrbEqualize.h"

namespace orb {

void ApplyLutAvx2(uint8_t *img, size_t n, const uint8_t lut[256], uint8_t *copy)
{
    __m256i slice[16];
    for (int k = 0; k < 16; k++) {
        slice[k] = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(lut + 16 * k)));
    }
    const __m256i low = _mm256_set1_epi8(0x0f), top = _mm256_set1_epi8(static_cast<char>(0x80));
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(img + i));
        // Word shifts move bit 4, 5 or 6 of every byte into its bit 7 (the
        // bits crossing from the neighbouring byte land below bit 7).
        const __m256i bit4 = _mm256_slli_epi16(q, 3), bit5 = _mm256_slli_epi16(q, 2), bit6 = _mm256_slli_epi16(q, 1);
        const __m256i even = _mm256_or_si256(_mm256_and_si256(q, low), _mm256_and_si256(bit4, top));
        const __m256i odd = _mm256_xor_si256(even, top);
        __m256i pair[8];
        for (int k = 0; k < 8; k++) {
            pair[k] = _mm256_or_si256(_mm256_shuffle_epi8(slice[2 * k], even),
                                      _mm256_shuffle_epi8(slice[2 * k + 1], odd));
        }
        __m256i quad[4];
        for (int k = 0; k < 4; k++) {
            quad[k] = _mm256_blendv_epi8(pair[2 * k], pair[2 * k + 1], bit5);
        }
        const __m256i lower = _mm256_blendv_epi8(quad[0], quad[1], bit6);
        const __m256i upper = _mm256_blendv_epi8(quad[2], quad[3], bit6);
        const __m256i r = _mm256_blendv_epi8(lower, upper, q);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(img + i), r);
        if (copy != nullptr) {
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(copy + i), r);
        }
    }
    for (; i < n; i++) {
        img[i] = lut[img[i]];
        if (copy != nullptr) {
            copy[i] = img[i];
        }
    }
}

void FoldPairTableAvx2(uint32_t *pairs, uint32_t acc[256])
#include "OrbEqualizePairFold.inc"

} // namespace orb

#endif
