#pragma once

// Up to eight 9 x 9 Jacobi eigen-decompositions at once, one matrix per
// vector lane. Every lane gives the bits JacobiEigenFast gives for its
// matrix: the same pivots, rotations, maxima and stop, each lane frozen from
// the rotation at which its own off-diagonal pivot vanishes.

#include <cstdint>

namespace orb {

constexpr int32_t kJacobiLanes = 8;

// a[lane]: symmetric matrices, row-major (read only); w[lane] eigenvalues in
// decreasing order, v[lane] eigenvectors as rows. Lanes count..7 are not
// touched. count is 1..8.
using JacobiLanesFn = void (*)(const float (*a)[81], int32_t count, float (*w)[9], float (*v)[81],
                               int32_t rotationFactor);

// JacobiEigenFast lane after lane.
void JacobiEigenLanesRef(const float (*a)[81], int32_t count, float (*w)[9], float (*v)[81],
                         int32_t rotationFactor);
#if defined(__x86_64__)
void JacobiEigenLanesAvx2(const float (*a)[81], int32_t count, float (*w)[9], float (*v)[81],
                          int32_t rotationFactor);
// The rotation length of the AVX2 build for eight pairs:
// out[i] = HypotFFast(a[i], b[i]).
void HypotFLanesAvx2(const float *a, const float *b, float *out);
#endif
#if defined(__aarch64__)
// Four lanes per pass, two passes for more than four matrices.
void JacobiEigenLanesNeon(const float (*a)[81], int32_t count, float (*w)[9], float (*v)[81],
                          int32_t rotationFactor);
// The rotation length of the NEON build for eight pairs:
// out[i] = HypotFFast(a[i], b[i]).
void HypotFLanesNeon(const float *a, const float *b, float *out);
#endif
bool JacobiLanesAvx2Available();

// The AVX2 build where the CPU has it, the NEON build on aarch64, unless
// QOMOD_FORCE_REFERENCE=1 or SetJacobiLanesForceReference(true); elsewhere
// the lane-by-lane loop.
JacobiLanesFn JacobiLanesKernel();
void SetJacobiLanesForceReference(bool force);

} // namespace orb
