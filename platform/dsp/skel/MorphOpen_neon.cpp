#include "MorphOpen.h"

#include <arm_neon.h>

namespace mojdsp {

namespace {

inline uint8x16_t WindowSum(const uint8_t *p, int stride)
{
    uint8x16_t s = vqaddq_u8(vqaddq_u8(vld1q_u8(p), vld1q_u8(p + 1)), vld1q_u8(p + 2));
    p += stride;
    s = vqaddq_u8(s, vqaddq_u8(vqaddq_u8(vld1q_u8(p), vld1q_u8(p + 1)), vld1q_u8(p + 2)));
    p += stride;
    return vqaddq_u8(s, vqaddq_u8(vqaddq_u8(vld1q_u8(p), vld1q_u8(p + 1)), vld1q_u8(p + 2)));
}

inline uint8x16_t WindowOr(const uint8_t *p, int stride)
{
    uint8x16_t s = vorrq_u8(vorrq_u8(vld1q_u8(p), vld1q_u8(p + 1)), vld1q_u8(p + 2));
    p += stride;
    s = vorrq_u8(s, vorrq_u8(vorrq_u8(vld1q_u8(p), vld1q_u8(p + 1)), vld1q_u8(p + 2)));
    p += stride;
    return vorrq_u8(s, vorrq_u8(vorrq_u8(vld1q_u8(p), vld1q_u8(p + 1)), vld1q_u8(p + 2)));
}

} // namespace

void MorphOpen3x3Neon(const uint8_t *src, uint8_t *tmp, uint8_t *dst, int width, int height, int stride)
{
    if (width < 1 || height < 1) {
        return;
    }
    MorphClearBorderRows(tmp, width, height, stride);
    MorphClearBorderRows(dst, width, height, stride);
    const uint8x16_t one = vdupq_n_u8(1);
    const uint8x16_t eight = vdupq_n_u8(8);
    // A vector at x covers pixels x .. x + 15 and reads columns x - 1 .. x + 16,
    // so it must end at or before the last column.
    for (int r = 1; r < height - 1; ++r) {
        const uint8_t *top = src + (r - 1) * stride;
        uint8_t *out = tmp + r * stride;
        int x = 1;
        for (; x + 16 <= width - 1; x += 16) {
            vst1q_u8(out + x, vandq_u8(vcgtq_u8(WindowSum(top + x - 1, stride), eight), one));
        }
        // A row wide enough for one vector ends with a vector on its last
        // interior pixel; it rewrites some pixels with the values they hold.
        if (x < width - 1 && width - 1 - 16 >= 1) {
            x = width - 1 - 16;
            vst1q_u8(out + x, vandq_u8(vcgtq_u8(WindowSum(top + x - 1, stride), eight), one));
            x = width - 1;
        }
        MorphErodeRowRef(src, tmp, width, stride, r, x);
    }
    for (int r = 1; r < height - 1; ++r) {
        const uint8_t *top = tmp + (r - 1) * stride;
        uint8_t *out = dst + r * stride;
        int x = 1;
        for (; x + 16 <= width - 1; x += 16) {
            vst1q_u8(out + x, vminq_u8(WindowOr(top + x - 1, stride), one));
        }
        // A row wide enough for one vector ends with a vector on its last
        // interior pixel; it rewrites some pixels with the values they hold.
        if (x < width - 1 && width - 1 - 16 >= 1) {
            x = width - 1 - 16;
            vst1q_u8(out + x, vminq_u8(WindowOr(top + x - 1, stride), one));
            x = width - 1;
        }
        MorphDilateRowRef(tmp, dst, width, stride, r, x);
    }
}

} // namespace mojdsp
