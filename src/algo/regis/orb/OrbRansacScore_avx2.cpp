/*
 * Compiles the shared kernel body again as the AVX2 scoring routine.
 */
#if defined(__x86_64__)

#include "OrbRansacScore.h"

namespace orb {

void SampleErrorsAvx2(const OrbPoint *a, const OrbPoint *b, int32_t len, const float h[9], float *e)
#include "OrbRansacScoreKernel.inc"

} // namespace orb

#endif
