/*
 * Holds the plain build of the scoring errors, whose body is the included kernel text, and picks
 * which build callers get. The choice falls back to the plain one when the environment or the flag
 * forces it.
 */
#include "OrbRansacScore.h"

#include "OrbDispatch.h"

#include <atomic>

namespace orb {
namespace {

std::atomic<bool> gForceReference{false};

} // namespace

void SampleErrorsRef(const OrbPoint *a, const OrbPoint *b, int32_t len, const float h[9], float *e)
#include "OrbRansacScoreKernel.inc"

SampleErrorsFn SampleErrorsKernel()
{
#if defined(__x86_64__)
    if (CpuHasAvx2() && !EnvForcesReference() && !gForceReference.load(std::memory_order_relaxed)) {
        return SampleErrorsAvx2;
    }
#elif defined(__aarch64__)
    // NEON is part of the aarch64 base instruction set.
    if (!EnvForcesReference() && !gForceReference.load(std::memory_order_relaxed)) {
        return SampleErrorsNeon;
    }
#endif
    // The flag is read per call; pointers fetched earlier keep their build.
    return SampleErrorsRef;
}

void SetSampleErrorsForceReference(bool force) { gForceReference.store(force, std::memory_order_relaxed); }

} // namespace orb
