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

// The source pixel of output pixel (fx, fy) by the plain arithmetic above;
// false when it lies outside the image. Every build reproduces it.
inline bool WarpSource(const float h[9], float fx, float fy, uint32_t width, uint32_t height, int32_t &iu,
                       int32_t &iv)
{
    const float maxU = static_cast<float>(width - 1), maxV = static_cast<float>(height - 1);
    const float w = 1.0f / (h[6] * fx + h[7] * fy + 1.0f);
    const float u = w * (h[2] + (h[0] * fx + h[1] * fy));
    const float v = w * (h[5] + (h[3] * fx + h[4] * fy));
    // The range test runs on the float value (false for NaN), before any
    // conversion could overflow.
    const bool inRange = (u > -1.0f) & (v > -1.0f) & (u < maxU + 1.0f) & (v < maxV + 1.0f);
    const float su = inRange ? u : -1.0f, sv = inRange ? v : -1.0f;
    // Halves away from zero: +0.5 above 0, -0.5 otherwise, then truncation.
    iu = static_cast<int32_t>(su + (su > 0.0f ? 0.5f : -0.5f));
    iv = static_cast<int32_t>(sv + (sv > 0.0f ? 0.5f : -0.5f));
    return (iu >= 0) & (iv >= 0) & (iu <= static_cast<int32_t>(width - 1)) & (iv <= static_cast<int32_t>(height - 1));
}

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

// The whole one-channel warp: out (width × height bytes, rows packed) takes
// in at the source pixel of every output pixel, or 0 where that lies
// outside. The source is found on the fly, without an offset row. Needs
// width · height < 2^31 (offsets are 32-bit) and in, out not overlapping.
using WarpGreyFn = void (*)(const float h[9], uint32_t width, uint32_t height, const uint8_t *in, uint8_t *out);

void WarpGreyRef(const float h[9], uint32_t width, uint32_t height, const uint8_t *in, uint8_t *out);
// The plain code for columns x0 .. width - 1 of output row orow at fy.
void WarpGreyRowFrom(uint32_t x0, const float h[9], float fy, uint32_t width, uint32_t height, const uint8_t *in,
                     uint8_t *orow);
#if defined(__x86_64__)
void WarpGreyAvx2(const float h[9], uint32_t width, uint32_t height, const uint8_t *in, uint8_t *out);
#elif defined(__aarch64__)
void WarpGreyNeon(const float h[9], uint32_t width, uint32_t height, const uint8_t *in, uint8_t *out);
#endif

bool WarpAvx2Available();
// AVX2 when the CPU has it (NEON on aarch64), unless QOMOD_FORCE_REFERENCE=1
// or SetWarpForceReference(true).
WarpRowFn WarpRowKernel();
WarpGreyFn WarpGreyKernel();
void SetWarpForceReference(bool force);

} // namespace orb
