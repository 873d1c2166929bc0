#pragma once

// The steered sampling of one descriptor: 1024 pattern points rotated by the
// point's orientation, rounded, mirrored at the borders when needed, and the
// 512 comparisons packed into 64 bytes. A baseline build and an AVX2 build of
// the same code (chosen at run time on x86-64) give the same bytes.

#include <cstdint>

namespace orb {

// px, py: pattern as floats; (c, s): cos and sin of the orientation; (fx, fy):
// the point; far: every rotated point is inside the image (no mirroring
// needed); cols and rows: scratch of 1024 entries each.
using DescribeFn = void (*)(const float *px, const float *py, float c, float s, float fx, float fy, bool far,
                            int32_t w, int32_t h, int32_t stride, const uint8_t *img, int32_t *cols, int32_t *rows,
                            uint8_t *out);

void DescribeRef(const float *px, const float *py, float c, float s, float fx, float fy, bool far, int32_t w,
                 int32_t h, int32_t stride, const uint8_t *img, int32_t *cols, int32_t *rows, uint8_t *out);
#if defined(__x86_64__)
void DescribeAvx2(const float *px, const float *py, float c, float s, float fx, float fy, bool far, int32_t w,
                  int32_t h, int32_t stride, const uint8_t *img, int32_t *cols, int32_t *rows, uint8_t *out);
#endif

// The variant in use (AVX2 when the CPU has it, unless QOMOD_FORCE_REFERENCE=1
// or SetDescribeForceReference(true)).
DescribeFn DescribeKernel();
bool DescribeAvx2Available();
void SetDescribeForceReference(bool force);

} // namespace orb
