#pragma once

// Jacobi eigen-decomposition of the homography solver. The plain build
// (JacobiEigenRef) follows the rotation order step by step on the upper
// triangle; the fast build keeps the whole symmetric matrix so that the two
// lines a rotation touches are rows, scans maxima without branches and takes
// the rotation lengths through an inlined exact hypot. Both give the same
// bits: every element sees the same single-precision operations in the same
// order.

#include <cstdint>

namespace orb {

using JacobiEigenFn = void (*)(float *a, int32_t n, float *w, float *v, int32_t rotationFactor,
                               uint8_t *workspace);

void JacobiEigenRef(float *a, int32_t n, float *w, float *v, int32_t rotationFactor, uint8_t *workspace);
// For n = 9 (the DLT's matrix); other sizes go to the plain build. The
// matrix a is read, not written.
void JacobiEigenFast(float *a, int32_t n, float *w, float *v, int32_t rotationFactor, uint8_t *workspace);

// The fast build unless QOMOD_FORCE_REFERENCE=1 or SetJacobiForceReference(true).
JacobiEigenFn JacobiKernel();
void SetJacobiForceReference(bool force);

// HypotDoubleRounded(a, b) (OrbHypot.h) with a cheaper test than HypotF for
// the cases that need the exact computation.
float HypotFFast(float a, float b);

// Decreasing eigenvalues of an n x n decomposition by selection sort, the
// rows of v with them (ties keep the earlier).
void SortEigen(float *w, float *v, int32_t n);

} // namespace orb
