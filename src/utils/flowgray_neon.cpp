#include <arm_neon.h>

#include "utils/UtilsKernels.h"

namespace QOCF {
namespace kernels {

namespace {

inline int32x4_t FourGrays(int16x4_t x, int16x4_t y)
{
    const float32x4_t fx = vmulq_n_f32(vcvtq_f32_s32(vmovl_s16(x)), 0.0625f);
    const float32x4_t fy = vmulq_n_f32(vcvtq_f32_s32(vmovl_s16(y)), 0.0625f);
    // Separate multiplies and add (no fused multiply-add) keep the rounding of the reference.
    const float32x4_t m = vsqrtq_f32(vaddq_f32(vmulq_f32(fx, fx), vmulq_f32(fy, fy)));
    const float32x4_t g = vminq_f32(vmulq_n_f32(m, 3.5777087f), vdupq_n_f32(255.0f));
    return vcvtq_s32_f32(g);  // truncation towards zero
}

} // namespace

void FlowGrayBlocks_NEON(const int16_t *flow, uint8_t *gray, int32_t blocks)
{
    for (int32_t b = 0; b < blocks; ++b) {
        const int16x8x2_t xy = vld2q_s16(flow + 16 * b);  // de-interleave x and y
        const int32x4_t lo = FourGrays(vget_low_s16(xy.val[0]), vget_low_s16(xy.val[1]));
        const int32x4_t hi = FourGrays(vget_high_s16(xy.val[0]), vget_high_s16(xy.val[1]));
        const int16x8_t words = vcombine_s16(vmovn_s32(lo), vmovn_s32(hi));
        vst1_u8(gray + 8 * b, vqmovun_s16(words));
    }
}

} // namespace kernels
} // namespace QOCF
