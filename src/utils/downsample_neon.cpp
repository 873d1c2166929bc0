/*
 * Reduces 2x2 source blocks to their truncated means, 16 and then 8 outputs per step, with up to 7
 * left to DownsampleRow_C.
 */
#include <arm_neon.h>

#include "utils/UtilsKernels.h"

namespace QOCF {
namespace kernels {

void DownsampleRow_NEON(const uint8_t *r0, const uint8_t *r1, uint8_t *dst, int32_t dstW)
{
    int32_t j = 0;
    for (; j + 16 <= dstW; j += 16) {
        // Pairwise widening adds: eight 16-bit pair sums per 16 source bytes.
        uint16x8_t lo = vpaddlq_u8(vld1q_u8(r0 + 2 * j));
        uint16x8_t hi = vpaddlq_u8(vld1q_u8(r0 + 2 * j + 16));
        // Accumulates the second row's pair sums onto the first's.
        lo = vpadalq_u8(lo, vld1q_u8(r1 + 2 * j));
        hi = vpadalq_u8(hi, vld1q_u8(r1 + 2 * j + 16));
        // vshrn keeps the low byte without saturating, which is exact here because the largest
        // sum, 1020, shifts to 255.
        vst1q_u8(dst + j, vcombine_u8(vshrn_n_u16(lo, 2), vshrn_n_u16(hi, 2)));
    }
    for (; j + 8 <= dstW; j += 8) {
        uint16x8_t lo = vpaddlq_u8(vld1q_u8(r0 + 2 * j));
        lo = vpadalq_u8(lo, vld1q_u8(r1 + 2 * j));
        vst1_u8(dst + j, vshrn_n_u16(lo, 2));
    }
    DownsampleRow_C(r0 + 2 * j, r1 + 2 * j, dst + j, dstW - j);
}

} // namespace kernels
} // namespace QOCF
