// The table mapping with AVX2: the table as sixteen 16-entry slices, each
// looked up with the pixel's low nibble (one byte shuffle), and the slice
// chosen by the high nibble. Its lowest bit picks within a pair of slices for
// free: the shuffle gives 0 where bit 7 of its index is set, so the two
// lookups of a pair carry that bit set on opposite pixels and are or-ed. The
// other three bits choose by byte blends on masks that hold the bit in bit 7.
// Also the histogram's fold of the pair table: the plain loop compiled for
// AVX2 (eight 32-bit lanes instead of four).

#if defined(__x86_64__)

#include <immintrin.h>

#include "OrbEqualize.h"

namespace orb {

namespace {

// Byte blend on bit 7 of m (b where set). Written out because GCC rewrites
// the intrinsic on a shifted mask into a compare with zero and the blend of
// that, one operation more per blend.
inline __m256i BlendOnTop(__m256i a, __m256i b, __m256i m)
{
    __m256i r;
    __asm__("vpblendvb %3, %2, %1, %0" : "=x"(r) : "x"(a), "x"(b), "x"(m));
    return r;
}

// Blocks of 32 pixels mapped per step: each group of four slices is loaded
// once for both. The sixteen slices and the temporaries of even one block do
// not fit the sixteen registers, so the slices come from memory anyway.
constexpr int kBlocks = 2;

} // namespace

void ApplyLutAvx2(uint8_t *img, size_t n, const uint8_t lut[256], uint8_t *copy)
{
    alignas(32) __m256i slice[16];
    for (int k = 0; k < 16; k++) {
        slice[k] = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(lut + 16 * k)));
    }
    const __m256i low = _mm256_set1_epi8(0x0f), top = _mm256_set1_epi8(static_cast<char>(0x80));
    size_t i = 0;
    for (; i + 32 * kBlocks <= n; i += 32 * kBlocks) {
        __m256i q[kBlocks], even[kBlocks], odd[kBlocks], bit5[kBlocks], bit6[kBlocks], quad[kBlocks][4];
        for (int b = 0; b < kBlocks; b++) {
            q[b] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(img + i + 32 * b));
            // Doubling a byte moves its bit 6 into bit 7, twice bit 5, three
            // times bit 4. Byte additions rather than shifts: the shifts share
            // the two pipes that do the sixteen shuffles.
            bit6[b] = _mm256_add_epi8(q[b], q[b]);
            bit5[b] = _mm256_add_epi8(bit6[b], bit6[b]);
            const __m256i bit4 = _mm256_add_epi8(bit5[b], bit5[b]);
            even[b] = _mm256_or_si256(_mm256_and_si256(q[b], low), _mm256_and_si256(bit4, top));
            odd[b] = _mm256_xor_si256(even[b], top);
        }
        for (int k = 0; k < 4; k++) {
            const __m256i s0 = _mm256_load_si256(&slice[4 * k]), s1 = _mm256_load_si256(&slice[4 * k + 1]);
            const __m256i s2 = _mm256_load_si256(&slice[4 * k + 2]), s3 = _mm256_load_si256(&slice[4 * k + 3]);
            for (int b = 0; b < kBlocks; b++) {
                const __m256i p0 = _mm256_or_si256(_mm256_shuffle_epi8(s0, even[b]), _mm256_shuffle_epi8(s1, odd[b]));
                const __m256i p1 = _mm256_or_si256(_mm256_shuffle_epi8(s2, even[b]), _mm256_shuffle_epi8(s3, odd[b]));
                quad[b][k] = BlendOnTop(p0, p1, bit5[b]);
            }
        }
        for (int b = 0; b < kBlocks; b++) {
            const __m256i lower = BlendOnTop(quad[b][0], quad[b][1], bit6[b]);
            const __m256i upper = BlendOnTop(quad[b][2], quad[b][3], bit6[b]);
            const __m256i r = BlendOnTop(lower, upper, q[b]);
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(img + i + 32 * b), r);
            if (copy != nullptr) {
                _mm256_storeu_si256(reinterpret_cast<__m256i *>(copy + i + 32 * b), r);
            }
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
