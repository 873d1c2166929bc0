// The table mapping with NEON: the 256-entry table as four 64-byte quarters,
// one four-register table lookup each. The first lookup gives 0 for indices
// past its quarter; each following one is an extended lookup that keeps what
// is already there for indices outside its own quarter, with the index moved
// down by 64 per quarter (values below the quarter wrap to 192 and above and
// so fall outside it).

#if defined(__aarch64__)

#include <arm_neon.h>

#include "OrbEqualize.h"

namespace orb {
namespace {

inline uint8x16_t MapBytes(uint8x16x4_t t0, uint8x16x4_t t1, uint8x16x4_t t2, uint8x16x4_t t3, uint8x16_t q)
{
    const uint8x16_t quarter = vdupq_n_u8(64);
    uint8x16_t r = vqtbl4q_u8(t0, q);
    q = vsubq_u8(q, quarter);
    r = vqtbx4q_u8(r, t1, q);
    q = vsubq_u8(q, quarter);
    r = vqtbx4q_u8(r, t2, q);
    q = vsubq_u8(q, quarter);
    return vqtbx4q_u8(r, t3, q);
}

} // namespace

void ApplyLutNeon(uint8_t *img, size_t n, const uint8_t lut[256], uint8_t *copy)
{
    // The table as four register quadruples held across the loop, and two
    // vectors per step: that fits the 32 vector registers. With the
    // quadruples in an array or a struct, or four vectors per step, GCC
    // reloads or spills them on every step.
    const uint8x16x4_t t0 = vld1q_u8_x4(lut), t1 = vld1q_u8_x4(lut + 64);
    const uint8x16x4_t t2 = vld1q_u8_x4(lut + 128), t3 = vld1q_u8_x4(lut + 192);
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const uint8x16_t r0 = MapBytes(t0, t1, t2, t3, vld1q_u8(img + i));
        const uint8x16_t r1 = MapBytes(t0, t1, t2, t3, vld1q_u8(img + i + 16));
        vst1q_u8(img + i, r0);
        vst1q_u8(img + i + 16, r1);
        if (copy != nullptr) {
            vst1q_u8(copy + i, r0);
            vst1q_u8(copy + i + 16, r1);
        }
    }
    if (i + 16 <= n) {
        const uint8x16_t r = MapBytes(t0, t1, t2, t3, vld1q_u8(img + i));
        vst1q_u8(img + i, r);
        if (copy != nullptr) {
            vst1q_u8(copy + i, r);
        }
        i += 16;
    }
    for (; i < n; i++) {
        img[i] = lut[img[i]];
        if (copy != nullptr) {
            copy[i] = img[i];
        }
    }
}

} // namespace orb

#endif
