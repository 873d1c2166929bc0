// The window search built for AVX2: eight fixed points per step go through the
// window and taken tests as one mask; a block with any survivor gets its eight
// distances at once, and the least surviving one (lowest lane among equals)
// replaces the best only when strictly smaller, which keeps the scalar scan's
// choice of the lowest index.

#if defined(__x86_64__)

#include <immintrin.h>

#include <cstring>

#include "OrbBestMatch.h"

namespace orb {
namespace {

// Population counts of the bytes of x (nibble look-up).
inline __m256i ByteCounts(__m256i x)
{
    const __m256i lut = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2, 1, 2, 2, 3, 1, 2,
                                         2, 3, 2, 3, 3, 4);
    const __m256i low = _mm256_set1_epi8(0x0f);
    return _mm256_add_epi8(_mm256_shuffle_epi8(lut, _mm256_and_si256(x, low)),
                           _mm256_shuffle_epi8(lut, _mm256_and_si256(_mm256_srli_epi16(x, 4), low)));
}

// Four 64-bit lanes of partial counts (each at most 64) over one 32-byte half.
inline __m256i HalfCounts(__m256i q, const uint8_t *d)
{
    const __m256i x = _mm256_xor_si256(q, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(d)));
    return _mm256_sad_epu8(ByteCounts(x), _mm256_setzero_si256());
}

// Partial counts of four descriptors in the four 16-bit fields of each lane,
// summed over the lanes: four half distances in the low 64 bits.
inline __m128i HalfDistances4(__m256i q, const uint8_t *d)
{
    const __m256i s = _mm256_or_si256(
        _mm256_or_si256(HalfCounts(q, d), _mm256_slli_epi64(HalfCounts(q, d + 64), 16)),
        _mm256_or_si256(_mm256_slli_epi64(HalfCounts(q, d + 128), 32), _mm256_slli_epi64(HalfCounts(q, d + 192), 48)));
    const __m128i h = _mm_add_epi16(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
    return _mm_add_epi16(h, _mm_unpackhi_epi64(h, h));
}

// Distances over one half (q against bytes 0-31 or 32-63 of the eight
// descriptors at d), as eight words.
inline __m128i HalfDistances8(__m256i q, const uint8_t *d)
{
    return _mm_unpacklo_epi64(HalfDistances4(q, d), HalfDistances4(q, d + 256));
}

} // namespace

void BestMatchAvx2(const BestMatchInput &in, uint16_t *index, uint16_t *dist)
{
    const uint32_t fn = in.fn > 1024 ? 1024 : in.fn;
    // Coordinates padded to whole blocks of eight; the padding is masked off.
    alignas(32) int32_t fx[1024 + 8];
    alignas(32) int32_t fy[1024 + 8];
    std::memcpy(fx, in.fx, fn * sizeof(int32_t));
    std::memcpy(fy, in.fy, fn * sizeof(int32_t));
    std::memset(fx + fn, 0, 8 * sizeof(int32_t));
    std::memset(fy + fn, 0, 8 * sizeof(int32_t));
    const uint32_t blocks = (fn + 7) / 8;
    // The last, partial block of descriptors is read from a padded copy: the
    // caller's array ends at fn.
    alignas(32) uint8_t tail[8 * 64] = {0};
    const uint32_t whole = fn / 8;
    if ((fn & 7u) != 0) {
        std::memcpy(tail, in.fdesc + static_cast<size_t>(whole) * 8 * 64, static_cast<size_t>(fn & 7u) * 64);
    }
    // One byte of flags per block: taken fixed points and the padding.
    uint8_t blocked[129] = {0};
    if ((fn & 7u) != 0) {
        blocked[fn / 8] = static_cast<uint8_t>(0xFFu << (fn & 7u));
    }
    const __m256i hi = _mm256_set1_epi32(kMatchWindow);
    const __m256i lo = _mm256_set1_epi32(-kMatchWindow);
    const __m128i kLaneBits = _mm_setr_epi16(1, 2, 4, 8, 16, 32, 64, 128);
    for (uint32_t t = 0; t < in.tn; t++) {
        const uint8_t *q = in.tdesc + static_cast<size_t>(t) * 64;
        const __m256i q0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(q));
        const __m256i q1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(q + 32));
        const __m256i tx = _mm256_set1_epi32(in.tx[t]);
        const __m256i ty = _mm256_set1_epi32(in.ty[t]);
        uint32_t best = 512;
        uint32_t bestIndex = 0;
        for (uint32_t b = 0; b < blocks; b++) {
            const __m256i dx = _mm256_sub_epi32(tx, _mm256_load_si256(reinterpret_cast<const __m256i *>(fx + 8 * b)));
            const __m256i dy = _mm256_sub_epi32(ty, _mm256_load_si256(reinterpret_cast<const __m256i *>(fy + 8 * b)));
            const __m256i out = _mm256_or_si256(_mm256_or_si256(_mm256_cmpgt_epi32(dx, hi), _mm256_cmpgt_epi32(lo, dx)),
                                                _mm256_or_si256(_mm256_cmpgt_epi32(dy, hi), _mm256_cmpgt_epi32(lo, dy)));
            const uint32_t mask = ~static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(out))) & 0xFFu &
                                  ~static_cast<uint32_t>(blocked[b]);
            if (mask == 0) {
                continue;
            }
            // Lanes out of the window or taken read as 0xFFFF, above any distance.
            const __m128i keep = _mm_cmpeq_epi16(
                _mm_and_si128(_mm_set1_epi16(static_cast<int16_t>(mask)), kLaneBits), kLaneBits);
            const uint8_t *base = b < whole ? in.fdesc + static_cast<size_t>(8 * b) * 64 : tail;
            // The first half alone bounds the distance from below: a block
            // where no kept lane is below the best so far cannot win.
            const __m128i first = HalfDistances8(q0, base);
            const __m128i below =
                _mm_and_si128(keep, _mm_cmplt_epi16(first, _mm_set1_epi16(static_cast<int16_t>(best))));
            if (_mm_testz_si128(below, below) != 0) {
                continue;
            }
            const __m128i d = _mm_add_epi16(first, HalfDistances8(q1, base + 32));
            // Least value with the lowest lane among equals, like the scalar scan.
            const __m128i masked = _mm_or_si128(d, _mm_andnot_si128(keep, _mm_set1_epi16(-1)));
            const uint32_t mp = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_minpos_epu16(masked)));
            const uint32_t value = mp & 0xFFFFu;
            if (value < best) {
                best = value;
                bestIndex = 8 * b + (mp >> 16);
            }
        }
        blocked[bestIndex / 8] |= static_cast<uint8_t>(1u << (bestIndex & 7u));
        index[t] = static_cast<uint16_t>(bestIndex);
        dist[t] = static_cast<uint16_t>(best);
    }
}

} // namespace orb

#endif
