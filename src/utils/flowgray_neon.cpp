#include <arm_neon.h>

#include <cstring>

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

// Single-vector greys of four vectors at gray; returns the lanes (bits 0-3)
// whose magnitude exceeds 255 pixels. Same operations as the reference, in
// its order: the wrap-around of large magnitudes needs the unclamped value.
inline uint32_t FourSingleGrays(const int16_t *flow, uint8_t *gray)
{
    const int16x4x2_t xy = vld2_s16(flow);
    const float32x4_t fx = vmulq_n_f32(vcvtq_f32_s32(vmovl_s16(xy.val[0])), 0.0625f);
    const float32x4_t fy = vmulq_n_f32(vcvtq_f32_s32(vmovl_s16(xy.val[1])), 0.0625f);
    const float32x4_t m = vsqrtq_f32(vaddq_f32(vmulq_f32(fx, fx), vmulq_f32(fy, fy)));
    const float32x4_t scaled = vmulq_n_f32(vdivq_f32(m, vdupq_n_f32(71.554176f)), 256.0f);
    const uint32x4_t g = vandq_u32(vreinterpretq_u32_s32(vcvtq_s32_f32(scaled)), vdupq_n_u32(0xFF));
    const uint16x4_t words = vmovn_u32(g);
    const uint8x8_t bytes = vmovn_u16(vcombine_u16(words, words));
    const uint32_t four = vget_lane_u32(vreinterpret_u32_u8(bytes), 0);
    std::memcpy(gray, &four, 4);
    static const uint32_t kLaneBits[4] = {1, 2, 4, 8};
    return vaddvq_u32(vandq_u32(vcgtq_f32(m, vdupq_n_f32(255.0f)), vld1q_u32(kLaneBits)));
}

} // namespace

int32_t FlowGraySingle_NEON(const int16_t *flow, uint8_t *gray, int32_t n)
{
    if (n < 4) {
        return FlowGraySingle_C(flow, gray, n);
    }
    int32_t over = 0;
    int32_t i = 0;
    for (; i + 4 <= n; i += 4) {
        over += __builtin_popcount(FourSingleGrays(flow + 2 * i, gray + i));
    }
    if (i < n) {
        // Last four vectors, ending at n: the lanes before i are rewritten
        // with the same bytes and not counted again.
        const int32_t start = n - 4;
        over += __builtin_popcount(FourSingleGrays(flow + 2 * start, gray + start) >> (i - start));
    }
    return over;
}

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
