// The warp with AVX2, eight pixels per step: row offsets, and the whole
// one-channel warp that copies the bytes as it finds their sources. Both use
// the single-precision operations of the plain build in its order (true
// division, ordered compares so that NaN fails the range test).

#if defined(__x86_64__)

#include <immintrin.h>

#include <cstring>

#include "OrbWarp.h"

namespace orb {
namespace {

// Beyond 2^24 the plain build's float edge (width - 1) + 1 is no longer the
// width, and the integer tests below would differ from it.
constexpr uint32_t kExactExtent = 1u << 24;

} // namespace

void WarpRowAvx2(const float h[9], float fy, uint32_t width, uint32_t height, int32_t rowStep, int32_t *off)
{
    if (width > kExactExtent || height > kExactExtent) {
        WarpRowFrom(0, h, fy, width, height, rowStep, off);
        return;
    }
    const int32_t lastU = static_cast<int32_t>(width - 1), lastV = static_cast<int32_t>(height - 1);
    const __m256 h0 = _mm256_set1_ps(h[0]), h3 = _mm256_set1_ps(h[3]), h6 = _mm256_set1_ps(h[6]);
    const __m256 h2 = _mm256_set1_ps(h[2]), h5 = _mm256_set1_ps(h[5]);
    const __m256 h1y = _mm256_set1_ps(h[1] * fy), h4y = _mm256_set1_ps(h[4] * fy), h7y = _mm256_set1_ps(h[7] * fy);
    const __m256 one = _mm256_set1_ps(1.0f), zero = _mm256_setzero_ps();
    const __m256 half = _mm256_set1_ps(0.5f), mhalf = _mm256_set1_ps(-0.5f);
    const __m256i lastUv = _mm256_set1_epi32(lastU), lastVv = _mm256_set1_epi32(lastV);
    const __m256i step = _mm256_set1_epi32(rowStep), none = _mm256_set1_epi32(-1);
    const __m256i mone = _mm256_set1_epi32(-1);
    __m256i xi = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i eight = _mm256_set1_epi32(8);
    uint32_t x = 0;
    for (; x + 8 <= width; x += 8) {
        const __m256 fx = _mm256_cvtepi32_ps(xi);
        xi = _mm256_add_epi32(xi, eight);
        const __m256 w = _mm256_div_ps(one, _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(h6, fx), h7y), one));
        const __m256 u = _mm256_mul_ps(w, _mm256_add_ps(h2, _mm256_add_ps(_mm256_mul_ps(h0, fx), h1y)));
        const __m256 v = _mm256_mul_ps(w, _mm256_add_ps(h5, _mm256_add_ps(_mm256_mul_ps(h3, fx), h4y)));
        // No separate range test on the floats: a coordinate at or beyond -1
        // or the far edge rounds to an integer outside the image, and NaN or
        // one beyond 32 bits converts to INT32_MIN, outside as well; the plain
        // code's outcome (-1) follows from the integer test alone.
        const __m256 ru = _mm256_add_ps(u, _mm256_blendv_ps(mhalf, half, _mm256_cmp_ps(u, zero, _CMP_GT_OQ)));
        const __m256 rv = _mm256_add_ps(v, _mm256_blendv_ps(mhalf, half, _mm256_cmp_ps(v, zero, _CMP_GT_OQ)));
        const __m256i iu = _mm256_cvttps_epi32(ru);
        const __m256i iv = _mm256_cvttps_epi32(rv);
        // iu >= 0 as iu > -1; iu <= last as !(iu > last).
        const __m256i inside = _mm256_andnot_si256(
            _mm256_or_si256(_mm256_cmpgt_epi32(iu, lastUv), _mm256_cmpgt_epi32(iv, lastVv)),
            _mm256_and_si256(_mm256_cmpgt_epi32(iu, mone), _mm256_cmpgt_epi32(iv, mone)));
        const __m256i o = _mm256_add_epi32(_mm256_mullo_epi32(iv, step), iu);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(off + x), _mm256_blendv_epi8(none, o, inside));
    }
    // The last few columns through the plain code: the same arithmetic.
    WarpRowFrom(x, h, fy, width, height, rowStep, off);
}


namespace {

// Columns per pass over the rows: their products h0·x, h3·x, h6·x are taken
// once per pass instead of once per row.
constexpr uint32_t kColumnChunk = 512;
// Groups of eight whose sources are found before the first of them is
// copied: the division's latency is then long over when the bytes are read.
constexpr uint32_t kLead = 4;

struct GreyConsts {
    __m256 h2, h5, one, half, low, limU, limV;
    __m256i step;
};

// Sources of eight output pixels from the column products and the row terms
// h1y, h4y, h7y: the operations of the plain build in its order. Bit k of
// *inside is set when pixel k reads the input.
inline __m256i GreySources(const GreyConsts &c, const float *t0, const float *t3, const float *t6, __m256 h1y,
                           __m256 h4y, __m256 h7y, int *inside)
{
    const __m256 w = _mm256_div_ps(c.one, _mm256_add_ps(_mm256_add_ps(_mm256_load_ps(t6), h7y), c.one));
    const __m256 u = _mm256_mul_ps(w, _mm256_add_ps(c.h2, _mm256_add_ps(_mm256_load_ps(t0), h1y)));
    const __m256 v = _mm256_mul_ps(w, _mm256_add_ps(c.h5, _mm256_add_ps(_mm256_load_ps(t3), h4y)));
    // The plain rounding without its sign choice: for a coordinate above 0
    // the plain build truncates a = u + 0.5 too, and inside the image a
    // coordinate at or below 0 rounds to 0, as a does. Its u - 0.5 stays
    // above -1 exactly when u > -0.5 + 2^-25 (the float -0.49999997, which
    // rounds to -1 itself), and a < width is iu <= width - 1 (both checked
    // for every float against the plain code). A NaN coordinate gives a NaN
    // a, which fails its own compare whatever the minimum passes on.
    const __m256 au = _mm256_add_ps(u, c.half), av = _mm256_add_ps(v, c.half);
    const __m256 in = _mm256_and_ps(
        _mm256_and_ps(_mm256_cmp_ps(au, c.limU, _CMP_LT_OQ), _mm256_cmp_ps(av, c.limV, _CMP_LT_OQ)),
        _mm256_cmp_ps(_mm256_min_ps(u, v), c.low, _CMP_GT_OQ));
    *inside = _mm256_movemask_ps(in);
    // Meaningless (and never read) where outside.
    return _mm256_add_epi32(_mm256_mullo_epi32(_mm256_cvttps_epi32(av), c.step), _mm256_cvttps_epi32(au));
}

// Eight byte loads and one 8-byte store, or byte by byte with zeros when a
// pixel lies outside (its offset is then meaningless and never read).
inline void CopyEight(const uint8_t *in, const uint32_t *o, int inside, uint8_t *dst)
{
    if (inside == 0xFF) {
        const uint64_t b01 = in[o[0]] | static_cast<uint64_t>(in[o[1]]) << 8;
        const uint64_t b23 = static_cast<uint64_t>(in[o[2]]) << 16 | static_cast<uint64_t>(in[o[3]]) << 24;
        const uint64_t b45 = static_cast<uint64_t>(in[o[4]]) << 32 | static_cast<uint64_t>(in[o[5]]) << 40;
        const uint64_t b67 = static_cast<uint64_t>(in[o[6]]) << 48 | static_cast<uint64_t>(in[o[7]]) << 56;
        const uint64_t b = (b01 | b23) | (b45 | b67);  // little-endian: byte k is pixel k
        std::memcpy(dst, &b, sizeof(b));
    } else {
        for (int k = 0; k < 8; k++) {
            dst[k] = (inside >> k & 1) != 0 ? in[o[k]] : 0;
        }
    }
}

} // namespace

// Columns in passes of kColumnChunk, every row within a pass: per group of
// eight output pixels the sources (one vector division), kLead groups ahead
// of the byte copies; the last width % 8 columns through the plain code.
void WarpGreyAvx2(const float h[9], uint32_t width, uint32_t height, const uint8_t *in, uint8_t *out)
{
    if (width > kExactExtent || height > kExactExtent) {
        WarpGreyRef(h, width, height, in, out);
        return;
    }
    GreyConsts c;
    c.h2 = _mm256_set1_ps(h[2]);
    c.h5 = _mm256_set1_ps(h[5]);
    c.one = _mm256_set1_ps(1.0f);
    c.half = _mm256_set1_ps(0.5f);
    c.low = _mm256_set1_ps(-0.49999997f);
    // Exact: both at most 2^24.
    c.limU = _mm256_set1_ps(static_cast<float>(width));
    c.limV = _mm256_set1_ps(static_cast<float>(height));
    c.step = _mm256_set1_epi32(static_cast<int32_t>(width));
    alignas(32) float t0[kColumnChunk], t3[kColumnChunk], t6[kColumnChunk];
    alignas(32) uint32_t o[kColumnChunk];
    int inside[kColumnChunk / 8];
    const uint32_t width8 = width & ~7u;
    for (uint32_t x0 = 0; x0 < width8; x0 += kColumnChunk) {
        const uint32_t groups = (width8 - x0 < kColumnChunk ? width8 - x0 : kColumnChunk) / 8;
        for (uint32_t i = 0; i < groups * 8; i++) {
            const float fx = static_cast<float>(static_cast<int32_t>(x0 + i));
            t0[i] = h[0] * fx;
            t3[i] = h[3] * fx;
            t6[i] = h[6] * fx;
        }
        for (uint32_t y = 0; y < height; y++) {
            const float fy = static_cast<float>(static_cast<int32_t>(y));
            const __m256 h1y = _mm256_set1_ps(h[1] * fy), h4y = _mm256_set1_ps(h[4] * fy);
            const __m256 h7y = _mm256_set1_ps(h[7] * fy);
            uint8_t *orow = out + static_cast<size_t>(y) * width + x0;
            uint32_t g = 0;
            for (; g < groups && g < kLead; g++) {
                const uint32_t i = 8 * g;
                _mm256_store_si256(reinterpret_cast<__m256i *>(o + i),
                                   GreySources(c, t0 + i, t3 + i, t6 + i, h1y, h4y, h7y, &inside[g]));
            }
            uint32_t k = 0;
            for (; g < groups; g++, k++) {
                const uint32_t i = 8 * g;
                _mm256_store_si256(reinterpret_cast<__m256i *>(o + i),
                                   GreySources(c, t0 + i, t3 + i, t6 + i, h1y, h4y, h7y, &inside[g]));
                CopyEight(in, o + 8 * k, inside[k], orow + 8 * k);
            }
            for (; k < groups; k++) {
                CopyEight(in, o + 8 * k, inside[k], orow + 8 * k);
            }
        }
    }
    if (width8 < width) {
        for (uint32_t y = 0; y < height; y++) {
            WarpGreyRowFrom(width8, h, static_cast<float>(static_cast<int32_t>(y)), width, height, in,
                            out + static_cast<size_t>(y) * width);
        }
    }
}

} // namespace orb

#endif
