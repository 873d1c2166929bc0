#pragma once

// Squared reprojection errors of the RANSAC scoring, a chunk of pairs at a
// time: e[j] = |map(h, a[j]) - b[j]|^2 with the single-precision operations
// of the loop, so every build gives the same bits.

#include <cstdint>

#include "OrbExtractBase.h"

namespace orb {

using SampleErrorsFn = void (*)(const OrbPoint *a, const OrbPoint *b, int32_t len, const float h[9], float *e);

void SampleErrorsRef(const OrbPoint *a, const OrbPoint *b, int32_t len, const float h[9], float *e);
#if defined(__x86_64__)
void SampleErrorsAvx2(const OrbPoint *a, const OrbPoint *b, int32_t len, const float h[9], float *e);
#elif defined(__aarch64__)
void SampleErrorsNeon(const OrbPoint *a, const OrbPoint *b, int32_t len, const float h[9], float *e);
#endif

// The AVX2 build where the CPU has it (NEON on aarch64) unless
// QOMOD_FORCE_REFERENCE=1 or SetSampleErrorsForceReference(true).
SampleErrorsFn SampleErrorsKernel();
void SetSampleErrorsForceReference(bool force);

} // namespace orb
