// NEON builds of the orientation moments and of the descriptor sampling
// (aarch64, where NEON is part of the base instruction set).
//
// The moments are integer sums: widened byte sums and differences times the
// per-row weights, accumulated in 32-bit lanes, exact in any order.
//
// The sampling rotates eight pattern points per step with the single-
// precision operations of the plain build in the same order (separate
// multiplies, subtract and adds, no fused multiply-add), rounds them with
// FCVTAS, mirrors only the groups that leave the image, and compares the
// pixel pairs from the offsets.

#if defined(__aarch64__)

#include <arm_neon.h>

#include <cstdint>
#include <cstring>

#include "OrbDescriptor.h"
#include "OrbPattern.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the comparison words are stored as eight descriptor bytes, lowest first");

namespace orb {
namespace {

// FCVTAS rounds to the nearest integer with halves away from zero, which is
// what RoundHalfAway computes (its truncation and remainder are exact for
// every float inside the 32-bit range, the only one the engine produces).
inline int32x4_t RoundLanes(float32x4_t v) { return vcvtaq_s32_f32(v); }

// Reflect in lanes: n - 1 and 2n - 1 given. After the second step no lane
// is negative (-i - 1, that is ~i, of a negative i is at least 0), so of the
// plain build's final clamp only the upper bound can apply.
inline int32x4_t ReflectLanes(int32x4_t i, int32x4_t twoNm1, int32x4_t nm1)
{
    i = vbslq_s32(vcgtq_s32(i, nm1), vsubq_s32(twoNm1, i), i);
    i = vbslq_s32(vcltzq_s32(i), vmvnq_s32(i), i);
    return vminq_s32(i, nm1);
}

// As unsigned numbers the coordinates outside [0, n - 1] are exactly those
// above n - 1 (negative ones wrap to the top): one compare per vector.
inline uint32x4_t OutsideLanes(int32x4_t i, uint32x4_t nm1)
{
    return vcgtq_u32(vreinterpretq_u32_s32(i), nm1);
}

// Sum of (a + b) * wu over 32 columns, added to acc; a, b: two loads each.
inline int32x4_t AddWeightedSums(int32x4_t acc, uint8x16_t a0, uint8x16_t a1, uint8x16_t b0, uint8x16_t b1,
                                 const int8_t *wu)
{
    const int8x16_t w0 = vld1q_s8(wu), w1 = vld1q_s8(wu + 16);
    // Byte sums reach 510 and the weights 15 in magnitude: the products fit
    // in 16 bits, their sums are taken in 32.
    const int16x8_t s0 = vreinterpretq_s16_u16(vaddl_u8(vget_low_u8(a0), vget_low_u8(b0)));
    const int16x8_t s1 = vreinterpretq_s16_u16(vaddl_high_u8(a0, b0));
    const int16x8_t s2 = vreinterpretq_s16_u16(vaddl_u8(vget_low_u8(a1), vget_low_u8(b1)));
    const int16x8_t s3 = vreinterpretq_s16_u16(vaddl_high_u8(a1, b1));
    const int16x8_t w00 = vmovl_s8(vget_low_s8(w0)), w01 = vmovl_high_s8(w0);
    const int16x8_t w10 = vmovl_s8(vget_low_s8(w1)), w11 = vmovl_high_s8(w1);
    acc = vmlal_s16(acc, vget_low_s16(s0), vget_low_s16(w00));
    acc = vmlal_high_s16(acc, s0, w00);
    acc = vmlal_s16(acc, vget_low_s16(s1), vget_low_s16(w01));
    acc = vmlal_high_s16(acc, s1, w01);
    acc = vmlal_s16(acc, vget_low_s16(s2), vget_low_s16(w10));
    acc = vmlal_high_s16(acc, s2, w10);
    acc = vmlal_s16(acc, vget_low_s16(s3), vget_low_s16(w11));
    acc = vmlal_high_s16(acc, s3, w11);
    return acc;
}

} // namespace

void MomentsNeon(const uint8_t *c, ptrdiff_t stride, const MomentWeights &w, int32_t &m10, int32_t &m01)
{
    const uint8_t *row0 = c - 16;
    const uint8x16_t zero = vdupq_n_u8(0);
    int32x4_t acc10 =
        AddWeightedSums(vdupq_n_s32(0), vld1q_u8(row0), vld1q_u8(row0 + 16), zero, zero, w.u[0]);
    int32x4_t acc01 = vdupq_n_s32(0);
    for (int v = 1; v <= 15; v++) {
        const uint8_t *lo = row0 + v * stride;
        const uint8_t *hi = row0 - v * stride;
        const uint8x16_t lo0 = vld1q_u8(lo), lo1 = vld1q_u8(lo + 16);
        const uint8x16_t hi0 = vld1q_u8(hi), hi1 = vld1q_u8(hi + 16);
        acc10 = AddWeightedSums(acc10, lo0, lo1, hi0, hi1, w.u[v]);

        // Row v's sum of lo - hi over its span: the wrapped 16-bit
        // differences read as signed are exact (at most 255 in magnitude),
        // and four of them per lane stay within 1020.
        const int8x16_t in0 = vld1q_s8(w.in[v]), in1 = vld1q_s8(w.in[v] + 16);
        int16x8_t rowSum =
            vmulq_s16(vreinterpretq_s16_u16(vsubl_u8(vget_low_u8(lo0), vget_low_u8(hi0))), vmovl_s8(vget_low_s8(in0)));
        rowSum = vmlaq_s16(rowSum, vreinterpretq_s16_u16(vsubl_high_u8(lo0, hi0)), vmovl_high_s8(in0));
        rowSum = vmlaq_s16(rowSum, vreinterpretq_s16_u16(vsubl_u8(vget_low_u8(lo1), vget_low_u8(hi1))),
                           vmovl_s8(vget_low_s8(in1)));
        rowSum = vmlaq_s16(rowSum, vreinterpretq_s16_u16(vsubl_high_u8(lo1, hi1)), vmovl_high_s8(in1));
        acc01 = vmlal_n_s16(acc01, vget_low_s16(rowSum), static_cast<int16_t>(v));
        acc01 = vmlal_high_n_s16(acc01, rowSum, static_cast<int16_t>(v));
    }
    m10 = vaddvq_s32(acc10);
    m01 = vaddvq_s32(acc01);
}

void DescribeNeon(const float *px, const float *py, float c, float s, float fx, float fy, int32_t far, int32_t w,
                  int32_t h, int32_t stride, const uint8_t *img, int32_t *cols, int32_t *rows, uint8_t *out)
{
    (void)rows;
    const float32x4_t vc = vdupq_n_f32(c), vs = vdupq_n_f32(s);
    const float32x4_t vfx = vdupq_n_f32(fx), vfy = vdupq_n_f32(fy);
    const int32x4_t vstride = vdupq_n_s32(stride);
    const int32x4_t w2 = vdupq_n_s32(2 * w - 1), h2 = vdupq_n_s32(2 * h - 1);
    const int32x4_t w1 = vdupq_n_s32(w - 1), h1 = vdupq_n_s32(h - 1);
    const uint32x4_t uw1 = vreinterpretq_u32_s32(w1), uh1 = vreinterpretq_u32_s32(h1);
    // The unsigned test for leaving the image needs a side of at least one;
    // an empty side mirrors every group, as the plain build does.
    const bool sidesPositive = w > 0 && h > 0;
    for (int i = 0; i < kOrbPatternPoints; i += 8) {
        const float32x4_t x0 = vld1q_f32(px + i), x1 = vld1q_f32(px + i + 4);
        const float32x4_t y0 = vld1q_f32(py + i), y1 = vld1q_f32(py + i + 4);
        const float32x4_t cv0 = vaddq_f32(vsubq_f32(vmulq_f32(vc, x0), vmulq_f32(vs, y0)), vfx);
        const float32x4_t cv1 = vaddq_f32(vsubq_f32(vmulq_f32(vc, x1), vmulq_f32(vs, y1)), vfx);
        const float32x4_t rv0 = vaddq_f32(vaddq_f32(vmulq_f32(vs, x0), vmulq_f32(vc, y0)), vfy);
        const float32x4_t rv1 = vaddq_f32(vaddq_f32(vmulq_f32(vs, x1), vmulq_f32(vc, y1)), vfy);
        int32x4_t col0 = RoundLanes(cv0), col1 = RoundLanes(cv1);
        int32x4_t row0 = RoundLanes(rv0), row1 = RoundLanes(rv1);
        if (far != kReachInside) {
            // Mirroring is the identity inside the image: only groups with a
            // point outside pay for it (both axes, whichever may leave).
            const uint32x4_t outside = vorrq_u32(vorrq_u32(OutsideLanes(col0, uw1), OutsideLanes(col1, uw1)),
                                                 vorrq_u32(OutsideLanes(row0, uh1), OutsideLanes(row1, uh1)));
            if (!sidesPositive || vmaxvq_u32(outside) != 0) {
                col0 = ReflectLanes(col0, w2, w1);
                col1 = ReflectLanes(col1, w2, w1);
                row0 = ReflectLanes(row0, h2, h1);
                row1 = ReflectLanes(row1, h2, h1);
            }
        }
        vst1q_s32(cols + i, vmlaq_s32(col0, row0, vstride));
        vst1q_s32(cols + i + 4, vmlaq_s32(col1, row1, vstride));
    }
    // Pair b of a group of 64 goes to bit b of a little-endian word, which is
    // bit b % 8 of descriptor byte b / 8.
    for (int j = 0; j < 8; j++) {
        const int32_t *o = cols + 128 * j;
        uint64_t word = 0;
#pragma GCC unroll 64
        for (int b = 0; b < 64; b++) {
            word |= static_cast<uint64_t>(img[o[2 * b]] < img[o[2 * b + 1]]) << b;
        }
        std::memcpy(out + 8 * j, &word, sizeof(word));
    }
}

} // namespace orb

#endif
