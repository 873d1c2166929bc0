// The warp with NEON: row offsets, four pixels per vector, two vectors per
// step, and the whole one-channel warp that copies the bytes as it finds
// their sources. Both use the single-precision operations of the plain build
// in its order (true division, separate multiplies and adds). Unlike the x86
// conversion, which gives INT32_MIN for NaN, the NEON conversion gives 0 for
// NaN and saturates otherwise, so the offsets keep the float range test of
// the plain build: it fails for NaN and sends everything outside to -1
// before the conversion.

#if defined(__aarch64__)

#include <arm_neon.h>

#include <cstring>

#include "OrbWarp.h"

namespace orb {
namespace {

struct WarpConsts {
    float32x4_t h0, h2, h3, h5, h6, h1y, h4y, h7y;
    float32x4_t one, zero, half, mhalf, mone, limU, limV;
    int32x4_t lastU, lastV, step, none;
};

inline int32x4_t Offsets(const WarpConsts &c, int32x4_t xi)
{
    const float32x4_t fx = vcvtq_f32_s32(xi);
    const float32x4_t w = vdivq_f32(c.one, vaddq_f32(vaddq_f32(vmulq_f32(c.h6, fx), c.h7y), c.one));
    const float32x4_t u = vmulq_f32(w, vaddq_f32(c.h2, vaddq_f32(vmulq_f32(c.h0, fx), c.h1y)));
    const float32x4_t v = vmulq_f32(w, vaddq_f32(c.h5, vaddq_f32(vmulq_f32(c.h3, fx), c.h4y)));
    const uint32x4_t inRange = vandq_u32(vandq_u32(vcgtq_f32(u, c.mone), vcgtq_f32(v, c.mone)),
                                         vandq_u32(vcltq_f32(u, c.limU), vcltq_f32(v, c.limV)));
    const float32x4_t su = vbslq_f32(inRange, u, c.mone), sv = vbslq_f32(inRange, v, c.mone);
    const float32x4_t ru = vaddq_f32(su, vbslq_f32(vcgtq_f32(su, c.zero), c.half, c.mhalf));
    const float32x4_t rv = vaddq_f32(sv, vbslq_f32(vcgtq_f32(sv, c.zero), c.half, c.mhalf));
    // Truncation toward zero, as the plain build's cast; the values lie in
    // (-1.5, limit + 0.5) here, far from saturation.
    const int32x4_t iu = vcvtq_s32_f32(ru), iv = vcvtq_s32_f32(rv);
    const int32x4_t zeroI = vdupq_n_s32(0);
    const uint32x4_t inside = vandq_u32(vandq_u32(vcgeq_s32(iu, zeroI), vcgeq_s32(iv, zeroI)),
                                        vandq_u32(vcleq_s32(iu, c.lastU), vcleq_s32(iv, c.lastV)));
    return vbslq_s32(inside, vmlaq_s32(iu, iv, c.step), c.none);
}

WarpConsts MakeConsts(const float h[9], float fy, uint32_t width, uint32_t height, int32_t rowStep)
{
    const float maxU = static_cast<float>(width - 1), maxV = static_cast<float>(height - 1);
    WarpConsts c;
    c.h0 = vdupq_n_f32(h[0]);
    c.h2 = vdupq_n_f32(h[2]);
    c.h3 = vdupq_n_f32(h[3]);
    c.h5 = vdupq_n_f32(h[5]);
    c.h6 = vdupq_n_f32(h[6]);
    c.h1y = vdupq_n_f32(h[1] * fy);
    c.h4y = vdupq_n_f32(h[4] * fy);
    c.h7y = vdupq_n_f32(h[7] * fy);
    c.one = vdupq_n_f32(1.0f);
    c.zero = vdupq_n_f32(0.0f);
    c.half = vdupq_n_f32(0.5f);
    c.mhalf = vdupq_n_f32(-0.5f);
    c.mone = vdupq_n_f32(-1.0f);
    c.limU = vdupq_n_f32(maxU + 1.0f);
    c.limV = vdupq_n_f32(maxV + 1.0f);
    c.lastU = vdupq_n_s32(static_cast<int32_t>(width - 1));
    c.lastV = vdupq_n_s32(static_cast<int32_t>(height - 1));
    c.step = vdupq_n_s32(rowStep);
    c.none = vdupq_n_s32(-1);
    return c;
}

} // namespace

void WarpRowNeon(const float h[9], float fy, uint32_t width, uint32_t height, int32_t rowStep, int32_t *off)
{
    const WarpConsts c = MakeConsts(h, fy, width, height, rowStep);
    static const int32_t kLanes[4] = {0, 1, 2, 3};
    int32x4_t xi = vld1q_s32(kLanes);
    const int32x4_t four = vdupq_n_s32(4), eight = vdupq_n_s32(8);
    uint32_t x = 0;
    // Two vectors per step keep two divisions in flight.
    for (; x + 8 <= width; x += 8) {
        const int32x4_t o0 = Offsets(c, xi);
        const int32x4_t o1 = Offsets(c, vaddq_s32(xi, four));
        xi = vaddq_s32(xi, eight);
        vst1q_s32(off + x, o0);
        vst1q_s32(off + x + 4, o1);
    }
    if (x + 4 <= width) {
        vst1q_s32(off + x, Offsets(c, xi));
        x += 4;
    }
    // The last few columns through the plain code: the same arithmetic.
    WarpRowFrom(x, h, fy, width, height, rowStep, off);
}


namespace {

// The one-channel pass below compares with the width and height as floats,
// exact up to 2^24.
constexpr uint32_t kExactExtent = 1u << 24;
// Columns per pass over the rows: their products h0·x, h3·x, h6·x are taken
// once per pass instead of once per row.
constexpr uint32_t kColumnChunk = 256;

struct GreyConsts {
    float32x4_t h2, h5, one, half, low, limU, limV;
    int32x4_t step;
};

// Sources of four output pixels from the column products and the row terms,
// with the inside test of the AVX2 build (the plain decision for every float,
// on u + 0.5 alone: u, v above -0.5 + 2^-25, u + 0.5 and v + 0.5 below the
// width and height). NaN fails the compares, so the conversion's 0 for NaN
// and its saturation are never read.
inline int32x4_t GreySources(const GreyConsts &c, const float *t0, const float *t3, const float *t6, float32x4_t h1y,
                             float32x4_t h4y, float32x4_t h7y, uint32x4_t *inside)
{
    const float32x4_t w = vdivq_f32(c.one, vaddq_f32(vaddq_f32(vld1q_f32(t6), h7y), c.one));
    const float32x4_t u = vmulq_f32(w, vaddq_f32(c.h2, vaddq_f32(vld1q_f32(t0), h1y)));
    const float32x4_t v = vmulq_f32(w, vaddq_f32(c.h5, vaddq_f32(vld1q_f32(t3), h4y)));
    const float32x4_t au = vaddq_f32(u, c.half), av = vaddq_f32(v, c.half);
    *inside = vandq_u32(vandq_u32(vcltq_f32(au, c.limU), vcltq_f32(av, c.limV)), vcgtq_f32(vminq_f32(u, v), c.low));
    return vmlaq_s32(vcvtq_s32_f32(au), vcvtq_s32_f32(av), c.step);
}

} // namespace

// Columns in passes of kColumnChunk, every row within a pass: per group of
// eight output pixels the sources (two vector divisions), then eight byte
// loads and one 8-byte store, or byte by byte with zeros when a pixel lies
// outside; the last width % 8 columns through the plain code.
void WarpGreyNeon(const float h[9], uint32_t width, uint32_t height, const uint8_t *in, uint8_t *out)
{
    if (width > kExactExtent || height > kExactExtent) {
        WarpGreyRef(h, width, height, in, out);
        return;
    }
    GreyConsts c;
    c.h2 = vdupq_n_f32(h[2]);
    c.h5 = vdupq_n_f32(h[5]);
    c.one = vdupq_n_f32(1.0f);
    c.half = vdupq_n_f32(0.5f);
    c.low = vdupq_n_f32(-0.49999997f);
    c.limU = vdupq_n_f32(static_cast<float>(width));
    c.limV = vdupq_n_f32(static_cast<float>(height));
    c.step = vdupq_n_s32(static_cast<int32_t>(width));
    alignas(16) float t0[kColumnChunk], t3[kColumnChunk], t6[kColumnChunk];
    alignas(16) uint32_t o[8], m[8];
    const uint32_t width8 = width & ~7u;
    for (uint32_t x0 = 0; x0 < width8; x0 += kColumnChunk) {
        const uint32_t n = width8 - x0 < kColumnChunk ? width8 - x0 : kColumnChunk;
        for (uint32_t i = 0; i < n; i++) {
            const float fx = static_cast<float>(static_cast<int32_t>(x0 + i));
            t0[i] = h[0] * fx;
            t3[i] = h[3] * fx;
            t6[i] = h[6] * fx;
        }
        for (uint32_t y = 0; y < height; y++) {
            const float fy = static_cast<float>(static_cast<int32_t>(y));
            const float32x4_t h1y = vdupq_n_f32(h[1] * fy), h4y = vdupq_n_f32(h[4] * fy);
            const float32x4_t h7y = vdupq_n_f32(h[7] * fy);
            uint8_t *orow = out + static_cast<size_t>(y) * width + x0;
            for (uint32_t i = 0; i < n; i += 8) {
                uint32x4_t in0, in1;
                vst1q_u32(o, vreinterpretq_u32_s32(GreySources(c, t0 + i, t3 + i, t6 + i, h1y, h4y, h7y, &in0)));
                vst1q_u32(o + 4, vreinterpretq_u32_s32(
                                     GreySources(c, t0 + i + 4, t3 + i + 4, t6 + i + 4, h1y, h4y, h7y, &in1)));
                if (vminvq_u32(vandq_u32(in0, in1)) != 0) {
                    uint64_t b = 0;
                    for (int k = 0; k < 8; k++) {
                        b |= static_cast<uint64_t>(in[o[k]]) << (8 * k);  // little-endian: byte k is pixel k
                    }
                    std::memcpy(orow + i, &b, sizeof(b));
                } else {
                    vst1q_u32(m, in0);
                    vst1q_u32(m + 4, in1);
                    for (int k = 0; k < 8; k++) {
                        orow[i + k] = m[k] != 0 ? in[o[k]] : 0;
                    }
                }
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
