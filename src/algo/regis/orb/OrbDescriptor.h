#pragma once

// The steered sampling of one descriptor: 1024 pattern points rotated by the
// point's orientation, rounded, mirrored at the borders when needed, and the
// 512 comparisons packed into 64 bytes. A baseline build, an AVX2 build
// (chosen at run time on x86-64) and a NEON build (aarch64) of the same code
// give the same bytes.

#include <cstddef>
#include <cstdint>

namespace orb {

// Intensity moments of the circular patch of radius 15 around c (rows ±15,
// row v spanning ±d[|v|] columns, row 0 all 31): m10 = Σ u·I, m01 = Σ v·I.
void MomentsRef(const uint8_t *c, ptrdiff_t stride, const int32_t *d, int32_t &m10, int32_t &m01);

// Per-row byte weights of the vector moments: u where |u| <= d[|v|] (and
// 1 in `in`), 0 elsewhere, for the 32 columns u = -16 .. 15.
struct MomentWeights {
    alignas(32) int8_t u[16][32];
    alignas(32) int8_t in[16][32];
};
// False when a half width lies outside [0, 15] (the vector moments then do
// not apply).
bool BuildMomentWeights(const int32_t *d, MomentWeights &w);
// Same moments as MomentsRef from the weights of its half widths; reads the
// 32 bytes c[-16 .. 15] of each of the 31 rows.
using MomentsFn = void (*)(const uint8_t *c, ptrdiff_t stride, const MomentWeights &w, int32_t &m10, int32_t &m01);
#if defined(__x86_64__)
void MomentsAvx2(const uint8_t *c, ptrdiff_t stride, const MomentWeights &w, int32_t &m10, int32_t &m01);
#elif defined(__aarch64__)
void MomentsNeon(const uint8_t *c, ptrdiff_t stride, const MomentWeights &w, int32_t &m10, int32_t &m01);
#endif

// Which rotated coordinates of a point stay inside the image: an axis is
// inside when every rotated coordinate of it, before rounding, lies at least
// half a pixel inside, in [0.5, n - 0.5) (no mirroring needed; the AVX2 build
// then rounds it with one added half), as it does for points 79 pixels from
// both borders of that axis. false and true convert to the first two.
enum SamplingReach : int32_t {
    kReachMirrorBoth = 0,  // either axis may leave the image
    kReachInside = 1,      // neither does (a far point)
    kReachMirrorRows = 2,  // columns stay inside, rows may leave
    kReachMirrorCols = 3,  // rows stay inside, columns may leave
};
// Any other value mirrors both axes.
inline bool ReachMirrorsCols(int32_t reach) { return reach != kReachInside && reach != kReachMirrorRows; }
inline bool ReachMirrorsRows(int32_t reach) { return reach != kReachInside && reach != kReachMirrorCols; }

// px, py: pattern as floats; (c, s): cos and sin of the orientation; (fx, fy):
// the point; far: a SamplingReach; cols and rows: scratch of 1024 entries each.
using DescribeFn = void (*)(const float *px, const float *py, float c, float s, float fx, float fy, int32_t far,
                            int32_t w, int32_t h, int32_t stride, const uint8_t *img, int32_t *cols, int32_t *rows,
                            uint8_t *out);

void DescribeRef(const float *px, const float *py, float c, float s, float fx, float fy, int32_t far, int32_t w,
                 int32_t h, int32_t stride, const uint8_t *img, int32_t *cols, int32_t *rows, uint8_t *out);
#if defined(__x86_64__)
void DescribeAvx2(const float *px, const float *py, float c, float s, float fx, float fy, int32_t far, int32_t w,
                  int32_t h, int32_t stride, const uint8_t *img, int32_t *cols, int32_t *rows, uint8_t *out);
#elif defined(__aarch64__)
void DescribeNeon(const float *px, const float *py, float c, float s, float fx, float fy, int32_t far, int32_t w,
                  int32_t h, int32_t stride, const uint8_t *img, int32_t *cols, int32_t *rows, uint8_t *out);
#endif

// The variant in use (AVX2 when the CPU has it, NEON on aarch64, unless
// QOMOD_FORCE_REFERENCE=1 or SetDescribeForceReference(true)).
DescribeFn DescribeKernel();
// The vector moments built for the same instruction set as a sampling
// variant; nullptr for the reference (MomentsRef then applies).
MomentsFn VectorMomentsFor(DescribeFn describe);
bool DescribeAvx2Available();
void SetDescribeForceReference(bool force);

} // namespace orb
