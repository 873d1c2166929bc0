/*
 * Stores the absolute differences of 16 byte pairs per step and passes the last 0 to 15 to
 * AbsDiff_C.
 */
#include <arm_neon.h>

#include "utils/UtilsKernels.h"

namespace QOCF {
namespace kernels {

void AbsDiff_NEON(const uint8_t *a, const uint8_t *b, uint8_t *dst, size_t n)
{
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        vst1q_u8(dst + i, vabdq_u8(vld1q_u8(a + i), vld1q_u8(b + i)));
    }
    AbsDiff_C(a + i, b + i, dst + i, n - i);
}

} // namespace kernels
} // namespace QOCF
