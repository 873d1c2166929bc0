#include "OrbJacobiLanes.h"

#include <atomic>

#include "OrbDispatch.h"
#include "OrbJacobi.h"

namespace orb {
namespace {

std::atomic<bool> gForceReference{false};

} // namespace

void JacobiEigenLanesRef(const float (*a)[81], int32_t count, float (*w)[9], float (*v)[81],
                         int32_t rotationFactor)
{
    for (int32_t lane = 0; lane < count; lane++) {
        // JacobiEigenFast reads a without writing it; the cast only meets the
        // shared signature of the builds.
        JacobiEigenFast(const_cast<float *>(a[lane]), 9, w[lane], v[lane], rotationFactor, nullptr);
    }
}

bool JacobiLanesAvx2Available() { return CpuHasAvx2(); }

void SetJacobiLanesForceReference(bool force) { gForceReference.store(force, std::memory_order_relaxed); }

JacobiLanesFn JacobiLanesKernel()
{
#if defined(__x86_64__)
    if (JacobiLanesAvx2Available() && !EnvForcesReference() && !gForceReference.load(std::memory_order_relaxed)) {
        return JacobiEigenLanesAvx2;
    }
#elif defined(__aarch64__)
    // NEON is part of the aarch64 base instruction set.
    if (!EnvForcesReference() && !gForceReference.load(std::memory_order_relaxed)) {
        return JacobiEigenLanesNeon;
    }
#endif
    return JacobiEigenLanesRef;
}

} // namespace orb
