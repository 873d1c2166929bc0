#pragma once

// Source offsets of one output row of the nearest-neighbour homography warp:
// for x < width, with fx = x and fy = the row,
//   w = 1 / (h6·fx + h7·fy + 1), u = w·(h2 + (h0·fx + h1·fy)),
//   v = w·(h5 + (h3·fx + h4·fy)),
// in single precision, each operation rounded in that order. (u, v) outside
// (-1, width) × (-1, height) or not finite reads as outside; otherwise both
// are rounded halves away from zero and off[x] = v·rowStep + u, or -1 when
// the rounded position lies outside the image. The plain build, the AVX2
// build (chosen at run time on x86-64) and the NEON build (aarch64) give the
// same offsets.

#include <cstdint>

namespace orb {

using WarpRowFn = void (*)(const float h[9], float fy, uint32_t width, uint32_t height, int32_t rowStep, int32_t *off);

void WarpRowRef(const float h[9], float fy, uint32_t width, uint32_t height, int32_t rowStep, int32_t *off);
// The plain code from column x0 on (the vector build's last columns).
void WarpRowFrom(uint32_t x0, const float h[9], float fy, uint32_t width, uint32_t height, int32_t rowStep,
                 int32_t *off);
#if defined(__x86_64__)
void WarpRowAvx2(const float h[9], float fy, uint32_t width, uint32_t height, int32_t rowStep, int32_t *off);
#elif defined(__aarch64__)
void WarpRowNeon(const float h[9], float fy, uint32_t width, uint32_t height, int32_t rowStep, int32_t *off);
#endif

bool WarpAvx2Available();
// AVX2 when the CPU has it (NEON on aarch64), unless QOMOD_FORCE_REFERENCE=1
// or SetWarpForceReference(true).
WarpRowFn WarpRowKernel();
void SetWarpForceReference(bool force);

} // namespace orb
