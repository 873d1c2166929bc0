// Scoring errors with NEON, four pairs per vector: the point coordinates
// de-interleaved by a two-way structure load, then the single-precision
// operations of the plain loop in its order (separate multiplies and adds,
// true division), so every bit agrees, non-finite values included.

#if defined(__aarch64__)

#include <arm_neon.h>

#include "OrbRansacScore.h"

namespace orb {

void SampleErrorsNeon(const OrbPoint *a, const OrbPoint *b, int32_t len, const float h[9], float *e)
{
    static_assert(sizeof(OrbPoint) == 2 * sizeof(uint32_t), "points are read as x, y pairs of 32-bit words");
    const float32x4_t h0 = vdupq_n_f32(h[0]), h1 = vdupq_n_f32(h[1]), h2 = vdupq_n_f32(h[2]);
    const float32x4_t h3 = vdupq_n_f32(h[3]), h4 = vdupq_n_f32(h[4]), h5 = vdupq_n_f32(h[5]);
    const float32x4_t h6 = vdupq_n_f32(h[6]), h7 = vdupq_n_f32(h[7]), one = vdupq_n_f32(1.0f);
    int32_t j = 0;
    for (; j + 4 <= len; j += 4) {
        const uint32x4x2_t pa = vld2q_u32(&a[j].x);
        const uint32x4x2_t pb = vld2q_u32(&b[j].x);
        const float32x4_t x = vcvtq_f32_u32(pa.val[0]), y = vcvtq_f32_u32(pa.val[1]);
        const float32x4_t w = vaddq_f32(vaddq_f32(vmulq_f32(h6, x), vmulq_f32(h7, y)), one);
        const float32x4_t u = vdivq_f32(vaddq_f32(vaddq_f32(vmulq_f32(h0, x), vmulq_f32(h1, y)), h2), w);
        const float32x4_t v = vdivq_f32(vaddq_f32(vaddq_f32(vmulq_f32(h3, x), vmulq_f32(h4, y)), h5), w);
        const float32x4_t du = vsubq_f32(u, vcvtq_f32_u32(pb.val[0]));
        const float32x4_t dv = vsubq_f32(v, vcvtq_f32_u32(pb.val[1]));
        vst1q_f32(e + j, vaddq_f32(vmulq_f32(du, du), vmulq_f32(dv, dv)));
    }
    if (j < len) {
        SampleErrorsRef(a + j, b + j, len - j, h, e + j);
    }
}

} // namespace orb

#endif
