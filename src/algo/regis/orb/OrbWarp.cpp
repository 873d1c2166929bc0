/*
 * Maps output pixels through a 3x3 matrix to source pixels, either as a row of offsets or directly
 * as a grey image. The plain builds loop over rows and columns and leave the mapping and bounds
 * decision to WarpSource. The two kernel getters choose between these and the vector builds by one
 * shared test, so both follow the same force flag.
 */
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

// Starts at column x0 but indexes off by absolute column, so pass the row's start; entries before
// x0 stay untouched.
void WarpRowFrom(uint32_t x0, const float h[9], float fy, uint32_t width, uint32_t height, int32_t rowStep,
                 int32_t *off)
{
    for (uint32_t x = x0; x < width; x++) {
        int32_t iu, iv;
        const bool inside = WarpSource(h, static_cast<float>(static_cast<int32_t>(x)), fy, width, height, iu, iv);
        // With rowStep 640, source column 5 of row 2 gives 2 * 640 + 5 = 1285; -1 marks a pixel
        // without a source. iu and iv are read only when inside is true.
        off[x] = inside ? iv * rowStep + iu : -1;
    }
}

void WarpGreyRowFrom(uint32_t x0, const float h[9], float fy, uint32_t width, uint32_t height, const uint8_t *in,
                     uint8_t *orow)
{
    for (uint32_t x = x0; x < width; x++) {
        int32_t iu, iv;
        const bool inside = WarpSource(h, static_cast<float>(static_cast<int32_t>(x)), fy, width, height, iu, iv);
        // Source rows are packed at width bytes without padding; widening to size_t before
        // multiplying keeps the product out of 32-bit arithmetic.
        orow[x] = inside ? in[static_cast<size_t>(iv) * width + static_cast<size_t>(iu)] : 0;
    }
}

void WarpGreyRef(const float h[9], uint32_t width, uint32_t height, const uint8_t *in, uint8_t *out)
{
    for (uint32_t y = 0; y < height; y++) {
        WarpGreyRowFrom(0, h, static_cast<float>(static_cast<int32_t>(y)), width, height, in,
                        out + static_cast<size_t>(y) * width);
    }
}

bool WarpAvx2Available() { return CpuHasAvx2(); }

void SetWarpForceReference(bool force) { gForceReference.store(force); }

#if defined(__x86_64__) || defined(__aarch64__)
namespace {

// Whether the vector builds run: AVX2 where the CPU has it, NEON on every
// aarch64 CPU (part of its base instruction set), unless the reference is
// forced.
bool VectorWarpChosen()
{
#if defined(__x86_64__)
    if (!WarpAvx2Available()) {
        return false;
    }
#endif
    return !EnvForcesReference() && !gForceReference.load();
}

} // namespace
#endif

WarpRowFn WarpRowKernel()
{
#if defined(__x86_64__)
    return VectorWarpChosen() ? WarpRowAvx2 : WarpRowRef;
#elif defined(__aarch64__)
    return VectorWarpChosen() ? WarpRowNeon : WarpRowRef;
#else
    return WarpRowRef;
#endif
}

WarpGreyFn WarpGreyKernel()
{
#if defined(__x86_64__)
    return VectorWarpChosen() ? WarpGreyAvx2 : WarpGreyRef;
#elif defined(__aarch64__)
    return VectorWarpChosen() ? WarpGreyNeon : WarpGreyRef;
#else
    return WarpGreyRef;
#endif
}

} // namespace orb
