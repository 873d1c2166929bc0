#include <arm_neon.h>

#include "utils/UtilsKernels.h"

namespace QOCF {
namespace kernels {

namespace {

inline uint8x16_t ColumnSums(const uint8_t *r0, const uint8_t *r1, const uint8_t *r2)
{
    return vqaddq_u8(vqaddq_u8(vld1q_u8(r0), vld1q_u8(r1)), vld1q_u8(r2));
}

} // namespace

// Saturating byte sums give min(sum, 255), and min(sum, 255) > thr exactly
// when sum > thr for thr <= 254.
void Window3x3Row_NEON(const uint8_t *r0, const uint8_t *r1, const uint8_t *r2, uint8_t *out, int32_t width,
                       int32_t thr)
{
    const uint8x16_t threshold = vdupq_n_u8(static_cast<uint8_t>(thr));
    const uint8x16_t one = vdupq_n_u8(1);
    auto block = [&](int32_t c) {
        const uint8x16_t left = ColumnSums(r0 + c - 1, r1 + c - 1, r2 + c - 1);
        const uint8x16_t mid = ColumnSums(r0 + c, r1 + c, r2 + c);
        const uint8x16_t right = ColumnSums(r0 + c + 1, r1 + c + 1, r2 + c + 1);
        const uint8x16_t sum = vqaddq_u8(vqaddq_u8(left, mid), right);
        vst1q_u8(out + c, vandq_u8(vcgtq_u8(sum, threshold), one));
    };
    int32_t c = 1;
    for (; c + 17 <= width; c += 16) {
        block(c);
    }
    if (c > 1 && c < width - 1) {
        // The last columns as one more vector ending at width - 2: it rewrites
        // some outputs with the same values (out never aliases the rows).
        block(width - 17);
        return;
    }
    const int32_t done = c - 1;
    Window3x3Row_C(r0 + done, r1 + done, r2 + done, out + done, width - done, thr);
}

} // namespace kernels
} // namespace QOCF
