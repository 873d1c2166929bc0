// Hamming distances with AVX2: nibble look-up population counts over the two
// 32-byte halves of each descriptor, summed by SAD. Only this kernel is under
// the target switch.

#if defined(__x86_64__)

#include <immintrin.h>

#include "OrbHamming.h"


namespace orb {

void HammingManyAvx2(const uint8_t *query, const uint8_t *base, const uint16_t *idx, uint32_t n, uint16_t *dist)
{
    const __m256i lut = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2, 1, 2, 2, 3, 1, 2,
                                         2, 3, 2, 3, 3, 4);
    const __m256i low = _mm256_set1_epi8(0x0f);
    const __m256i zero = _mm256_setzero_si256();
    const __m256i q0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(query));
    const __m256i q1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(query + 32));
    for (uint32_t i = 0; i < n; i++) {
        const uint8_t *d = base + static_cast<size_t>(idx[i]) * 64;
        const __m256i x0 = _mm256_xor_si256(q0, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(d)));
        const __m256i x1 = _mm256_xor_si256(q1, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(d + 32)));
        const __m256i c0 = _mm256_add_epi8(_mm256_shuffle_epi8(lut, _mm256_and_si256(x0, low)),
                                           _mm256_shuffle_epi8(lut, _mm256_and_si256(_mm256_srli_epi16(x0, 4), low)));
        const __m256i c1 = _mm256_add_epi8(_mm256_shuffle_epi8(lut, _mm256_and_si256(x1, low)),
                                           _mm256_shuffle_epi8(lut, _mm256_and_si256(_mm256_srli_epi16(x1, 4), low)));
        // At most 16 per byte: the sum of both halves cannot overflow a byte.
        const __m256i s = _mm256_sad_epu8(_mm256_add_epi8(c0, c1), zero);
        const __m128i t = _mm_add_epi64(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
        dist[i] = static_cast<uint16_t>(_mm_cvtsi128_si64(t) + _mm_extract_epi64(t, 1));
    }
}

} // namespace orb


#endif
