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

inline uint8x16_t MapBytes(const uint8x16x4_t t[4], uint8x16_t q)
{
    const uint8x16_t quarter = vdupq_n_u8(64);
    uint8x16_t r = vqtbl4q_u8(t[0], q);
    q = vsubq_u8(q, quarter);
    r = vqtbx4q_u8(r, t[1], q);
    q = vsubq_u8(q, quarter);
    r = vqtbx4q_u8(r, t[2], q);
    q = vsubq_u8(q, quarter);
    return vqtbx4q_u8(r, t[3], q);
}

} // namespace

void ApplyLutNeon(uint8_t *img, size_t n, const uint8_t lut[256], uint8_t *copy)
{
    uint8x16x4_t t[4];
    for (int k = 0; k < 4; k++) {
        for (int j = 0; j < 4; j++) {
            t[k].val[j] = vld1q_u8(lut + 64 * k + 16 * j);
        }
    }
    size_t i = 0;
    // Four independent vectors per step: each lookup chain is serial.
    for (; i + 64 <= n; i += 64) {
        const uint8x16_t r0 = MapBytes(t, vld1q_u8(img + i));
        const uint8x16_t r1 = MapBytes(t, vld1q_u8(img + i + 16));
        const uint8x16_t r2 = MapBytes(t, vld1q_u8(img + i + 32));
        const uint8x16_t r3 = MapBytes(t, vld1q_u8(img + i + 48));
        vst1q_u8(img + i, r0);
        vst1q_u8(img + i + 16, r1);
        vst1q_u8(img + i + 32, r2);
        vst1q_u8(img + i + 48, r3);
        if (copy != nullptr) {
            vst1q_u8(copy + i, r0);
            vst1q_u8(copy + i + 16, r1);
            vst1q_u8(copy + i + 32, r2);
            vst1q_u8(copy + i + 48, r3);
        }
    }
    for (; i + 16 <= n; i += 16) {
        const uint8x16_t r = MapBytes(t, vld1q_u8(img + i));
        vst1q_u8(img + i, r);
        if (copy != nullptr) {
            vst1q_u8(copy + i, r);
        }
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
