#include "OrbRansacScore.h"

#include "OrbDispatch.h"

namespace orb {

void SampleErrorsRef(const OrbPoint *a, const OrbPoint *b, int32_t len, const float h[9], float *e)
#include "OrbRansacScoreKernel.inc"

SampleErrorsFn SampleErrorsKernel()
{
#if defined(__x86_64__)
    if (CpuHasAvx2() && !EnvForcesReference()) {
        return SampleErrorsAvx2;
    }
#endif
    return SampleErrorsRef;
}

} // namespace orb
