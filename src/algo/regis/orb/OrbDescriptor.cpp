/*
 * Computes the plain patch moments, fills the weight tables for the vector moments, and picks the
 * sampling variant. The pointer DescribeKernel returns is the key VectorMomentsFor takes, which
 * keeps sampling and moments on one instruction set. The only shared state is an atomic flag
 * consulted when a kernel is requested, so a pointer fetched earlier keeps its variant.
 */
#include "OrbDescriptor.h"

#include "OrbDispatch.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "OrbExtractBase.h"
#include "OrbPattern.h"

namespace orb {

#define DESCRIBE_NAME DescribeRef
#include "OrbDescriptorKernel.inc"
#undef DESCRIBE_NAME

void MomentsRef(const uint8_t *c, ptrdiff_t stride, const int32_t *d, int32_t &m10, int32_t &m01)
{
    constexpr int32_t r = 15;
    int32_t s10 = 0, s01 = 0;
    // Row 0 stands alone: its v is 0, so it adds nothing to m01, and pairing it with itself would
    // count it twice.
    for (int32_t u = -r; u <= r; u++) {
        s10 += u * c[u];
    }
    for (int32_t v = 1; v <= r; v++) {
        const uint8_t *lo = c + static_cast<ptrdiff_t>(v) * stride;
        const uint8_t *hi = c - static_cast<ptrdiff_t>(v) * stride;
        int32_t vsum = 0;
        for (int32_t u = -d[v]; u <= d[v]; u++) {
            int32_t a = lo[u], b = hi[u];
            // With v = 3, u = 2, a = 10, b = 4, s10 gains 28 and vsum 6, which later adds 18 to
            // s01.
            vsum += a - b;
            s10 += u * (a + b);
        }
        s01 += v * vsum;
    }
    m10 = s10;
    m01 = s01;
}

bool BuildMomentWeights(const int32_t *d, MomentWeights &w)
{
    for (int32_t v = 0; v < 16; v++) {
        const int32_t half = v == 0 ? 15 : d[v];
        if (half < 0 || half > 15) {
            // Rows before v are already overwritten here, so w is unusable after false.
            return false;
        }
        for (int32_t j = 0; j < 32; j++) {
            const int32_t u = j - 16;
            const bool inside = u >= -half && u <= half;
            w.u[v][j] = static_cast<int8_t>(inside ? u : 0);
            w.in[v][j] = static_cast<int8_t>(inside ? 1 : 0);
        }
    }
    return true;
}

namespace {

std::atomic<bool> gForceReference{false};

} // namespace

bool DescribeAvx2Available() { return CpuHasAvx2(); }

void SetDescribeForceReference(bool force) { gForceReference.store(force); }

DescribeFn DescribeKernel()
{
#if defined(__x86_64__)
    if (DescribeAvx2Available() && !EnvForcesReference() && !gForceReference.load()) {
        return DescribeAvx2;
    }
#elif defined(__aarch64__)
    // NEON is part of the aarch64 base instruction set.
    if (!EnvForcesReference() && !gForceReference.load()) {
        return DescribeNeon;
    }
#else
    (void)EnvForcesReference;
#endif
    return DescribeRef;
}

MomentsFn VectorMomentsFor(DescribeFn describe)
{
#if defined(__x86_64__)
    if (describe == &DescribeAvx2) {
        return MomentsAvx2;
    }
#elif defined(__aarch64__)
    if (describe == &DescribeNeon) {
        return MomentsNeon;
    }
#else
    (void)describe;
#endif
    return nullptr;
}

} // namespace orb
