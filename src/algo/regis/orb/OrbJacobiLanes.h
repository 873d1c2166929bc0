#pragma once

// Up to eight 9 x 9 Jacobi eigen-decompositions at once, one matrix per
// vector lane. Every lane gives the bits JacobiEigenFast gives for its
// matrix: the same pivots, rotations, maxima and stop, each lane frozen from
// the rotation at which its own off-diagonal pivot vanishes.

#include <cmath>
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

// Entries up to this magnitude keep every value of the rotations finite: they
// keep the Frobenius norm (below 2^44 then), c and s stay within 1 and t
// within |y| + 2 |p|, so neither an overflow nor 0/0 can occur.
constexpr float kLaneEntryLimit = 0x1p40f;

// Whether the vector builds may take this matrix (81 entries): the tree
// searches of the pivot and the maxima equal the scan of the one-matrix build
// only without NaN, and the limit above rules out overflow. Other matrices
// go to the one-matrix build.
inline bool LaneFitsVector(const float *a)
{
    for (int32_t i = 0; i < 81; i++) {
        // Also false for NaN.
        if (!(std::fabs(a[i]) <= kLaneEntryLimit)) {
            return false;
        }
    }
    return true;
}

} // namespace orb
