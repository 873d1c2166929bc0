// The table mapping with AVX2: sixteen 16-entry slices of the table, one
// byte shuffle each. For slice k the pixel minus 16k, saturated up by 0x70,
// keeps bit 7 clear exactly for the pixels of that slice, and the shuffle
// gives 0 for every other pixel.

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
    const __m256i sixteen = _mm256_set1_epi8(16), bias = _mm256_set1_epi8(0x70);
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(img + i));
        __m256i r = _mm256_setzero_si256();
        for (int k = 0; k < 16; k++) {
            r = _mm256_or_si256(r, _mm256_shuffle_epi8(slice[k], _mm256_adds_epu8(q, bias)));
            q = _mm256_sub_epi8(q, sixteen);
        }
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

} // namespace orb

#endif
