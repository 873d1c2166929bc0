#include <arm_neon.h>

#include "utils/UtilsKernels.h"

namespace QOCF {
namespace kernels {

void Threshold_NEON(const uint8_t *src, uint8_t *dst, size_t n, int32_t lowEnd, int32_t highStart)
{
    // v < lowEnd as v <= lowEnd - 1 and v >= highStart, each side switched
    // off by its enable mask at lowEnd 0 and highStart 256.
    const uint8x16_t lowLast = vdupq_n_u8(static_cast<uint8_t>(lowEnd > 0 ? lowEnd - 1 : 0));
    const uint8x16_t highFirst = vdupq_n_u8(static_cast<uint8_t>(highStart < 256 ? highStart : 0));
    const uint8x16_t lowOn = vdupq_n_u8(lowEnd > 0 ? 0xFF : 0);
    const uint8x16_t highOn = vdupq_n_u8(highStart < 256 ? 0xFF : 0);
    const uint8x16_t one = vdupq_n_u8(1);
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const uint8x16_t v = vld1q_u8(src + i);
        const uint8x16_t low = vandq_u8(vcleq_u8(v, lowLast), lowOn);
        const uint8x16_t high = vandq_u8(vcgeq_u8(v, highFirst), highOn);
        vst1q_u8(dst + i, vandq_u8(vorrq_u8(low, high), one));
    }
    Threshold_C(src + i, dst + i, n - i, lowEnd, highStart);
}

} // namespace kernels
} // namespace QOCF
