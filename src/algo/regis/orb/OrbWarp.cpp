#include "OrbWarp.h"

#include "OrbDispatch.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace orb {
namespace {

std::atomic<bool> gForceReference{false};

} // namespace

void WarpRowRef(const float h[9], float fy, uint32_t width, uint32_t height, int32_t rowStep, int32_t *off)
{
    WarpRowFrom(0, h, fy, width, height, rowStep, off);
}

void WarpRowFrom(uint32_t x0, const float h[9], float fy, uint32_t width, uint32_t height, int32_t rowStep,
                 int32_t *off)
{
    const float maxU = static_cast<float>(width - 1), maxV = static_cast<float>(height - 1);
    const int32_t lastU = static_cast<int32_t>(width - 1), lastV = static_cast<int32_t>(height - 1);
    for (uint32_t x = x0; x < width; x++) {
        const float fx = static_cast<float>(static_cast<int32_t>(x));
        const float w = 1.0f / (h[6] * fx + h[7] * fy + 1.0f);
        const float u = w * (h[2] + (h[0] * fx + h[1] * fy));
        const float v = w * (h[5] + (h[3] * fx + h[4] * fy));
        // The range test runs on the float value (false for NaN), before any
        // conversion could overflow.
        const bool inRange = (u > -1.0f) & (v > -1.0f) & (u < maxU + 1.0f) & (v < maxV + 1.0f);
        const float su = inRange ? u : -1.0f, sv = inRange ? v : -1.0f;
        // Halves away from zero: +0.5 above 0, -0.5 otherwise, then truncation.
        const int32_t iu = static_cast<int32_t>(su + (su > 0.0f ? 0.5f : -0.5f));
        const int32_t iv = static_cast<int32_t>(sv + (sv > 0.0f ? 0.5f : -0.5f));
        const bool inside = (iu >= 0) & (iv >= 0) & (iu <= lastU) & (iv <= lastV);
        off[x] = inside ? iv * rowStep + iu : -1;
    }
}

bool WarpAvx2Available() { return CpuHasAvx2(); }

void SetWarpForceReference(bool force) { gForceReference.store(force); }

WarpRowFn WarpRowKernel()
{
#if defined(__x86_64__)
    if (WarpAvx2Available() && !EnvForcesReference() && !gForceReference.load()) {
        return WarpRowAvx2;
    }
#elif defined(__aarch64__)
    // NEON is part of the aarch64 base instruction set.
    if (!EnvForcesReference() && !gForceReference.load()) {
        return WarpRowNeon;
    }
#endif
    return WarpRowRef;
}

} // namespace orb
