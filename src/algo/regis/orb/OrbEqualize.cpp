#include "OrbEqualize.h"

#include "OrbDispatch.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace orb {
namespace {

std::atomic<bool> gForceReference{false};

} // namespace

void Histogram256(const uint8_t *img, size_t n, uint32_t count[256])
{
    // Four tables: runs of equal grey levels would otherwise wait on the
    // previous increment of the same counter.
    uint32_t c[4][256];
    std::memset(c, 0, sizeof(c));
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t v;
        std::memcpy(&v, img + i, sizeof(v));
        c[0][v & 0xFF]++;
        c[1][(v >> 8) & 0xFF]++;
        c[2][(v >> 16) & 0xFF]++;
        c[3][(v >> 24) & 0xFF]++;
        c[0][(v >> 32) & 0xFF]++;
        c[1][(v >> 40) & 0xFF]++;
        c[2][(v >> 48) & 0xFF]++;
        c[3][v >> 56]++;
    }
    for (; i < n; i++) {
        c[0][img[i]]++;
    }
    for (int k = 0; k < 256; k++) {
        count[k] = c[0][k] + c[1][k] + c[2][k] + c[3][k];
    }
}

void ApplyLutRef(uint8_t *img, size_t n, const uint8_t lut[256], uint8_t *copy)
{
    for (size_t i = 0; i < n; i++) {
        img[i] = lut[img[i]];
    }
    if (copy != nullptr && n != 0) {
        std::memcpy(copy, img, n);
    }
}

bool ApplyLutAvx2Available() { return CpuHasAvx2(); }

void SetApplyLutForceReference(bool force) { gForceReference.store(force); }

ApplyLutFn ApplyLutKernel()
{
#if defined(__x86_64__)
    if (ApplyLutAvx2Available() && !EnvForcesReference() && !gForceReference.load()) {
        return ApplyLutAvx2;
    }
#elif defined(__aarch64__)
    // NEON is part of the aarch64 base instruction set.
    if (!EnvForcesReference() && !gForceReference.load()) {
        return ApplyLutNeon;
    }
#endif
    return ApplyLutRef;
}

} // namespace orb
