// Row offsets of the warp, four pixels per vector with NEON, two vectors per
// step: the single-precision operations of the plain build in its order (true
// division, separate multiplies and adds). Unlike the x86 conversion, which
// gives INT32_MIN for NaN, the NEON conversion gives 0 for NaN and saturates
// otherwise, so the float range test of the plain build is kept: it fails for
// NaN and sends everything outside to -1 before the conversion.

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


// Eight output pixels per step: their offsets go through a small aligned
// block into eight byte loads and one 8-byte store; a step with a pixel
// outside (offset -1) takes the bytes one by one.
void WarpGreyNeon(const float h[9], uint32_t width, uint32_t height, const uint8_t *in, uint8_t *out)
{
    static const int32_t kLanes[4] = {0, 1, 2, 3};
    const int32x4_t lanes = vld1q_s32(kLanes), four = vdupq_n_s32(4);
    alignas(16) int32_t o[8];
    for (uint32_t y = 0; y < height; y++) {
        const float fy = static_cast<float>(static_cast<int32_t>(y));
        const WarpConsts c = MakeConsts(h, fy, width, height, static_cast<int32_t>(width));
        uint8_t *orow = out + static_cast<size_t>(y) * width;
        uint32_t x = 0;
        for (; x + 8 <= width; x += 8) {
            const int32x4_t xi = vaddq_s32(vdupq_n_s32(static_cast<int32_t>(x)), lanes);
            const int32x4_t o0 = Offsets(c, xi), o1 = Offsets(c, vaddq_s32(xi, four));
            vst1q_s32(o, o0);
            vst1q_s32(o + 4, o1);
            if (vminvq_s32(vminq_s32(o0, o1)) >= 0) {
                uint64_t b = 0;
                for (int k = 0; k < 8; k++) {
                    b |= static_cast<uint64_t>(in[o[k]]) << (8 * k);
                }
                std::memcpy(orow + x, &b, sizeof(b));
            } else {
                for (int k = 0; k < 8; k++) {
                    orow[x + k] = o[k] < 0 ? 0 : in[o[k]];
                }
            }
        }
        WarpGreyRowFrom(x, h, fy, width, height, in, orow);
    }
}

} // namespace orb

#endif
