/*
 * Scalar form of the window search, and the run-time choice between it and the vector builds.
 * Targets are served greedily in index order, and each pick is marked in a bitmap that later
 * targets test, so the loop over targets cannot be reordered or split. The override flag is read
 * when a kernel is requested, so a function pointer fetched earlier keeps its build.
 */
#include "OrbBestMatch.h"

#include "OrbDispatch.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace orb {
namespace {

std::atomic<bool> gForceReference{false};

inline uint64_t Load64(const uint8_t *p)
{
    // memcpy allows any alignment; byte order is irrelevant because only differing bits are
    // counted.
    uint64_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

} // namespace

void BestMatchRef(const BestMatchInput &in, uint16_t *index, uint16_t *dist)
{
    const uint32_t fn = in.fn > 1024 ? 1024 : in.fn;
    // One bit per fixed point: 32 words of 32 bits cover the 1024 cap on fn. Index 37 is bit 5 of
    // word 1.
    uint32_t taken[32] = {0};
    for (uint32_t t = 0; t < in.tn; t++) {
        const uint8_t *q = in.tdesc + static_cast<size_t>(t) * 64;
        uint64_t qw[8];
        for (int k = 0; k < 8; k++) {
            qw[k] = Load64(q + 8 * k);
        }
        // 512 is every bit of 64 bytes differing, so under the strict comparison below such a
        // point never replaces index 0.
        uint32_t best = 512;
        uint32_t bestIndex = 0;
        for (uint32_t f = 0; f < fn; f++) {
            // Differences wrap like the 32-bit lanes of the vector build.
            const int32_t dx = static_cast<int32_t>(static_cast<uint32_t>(in.tx[t]) - static_cast<uint32_t>(in.fx[f]));
            const int32_t dy = static_cast<int32_t>(static_cast<uint32_t>(in.ty[t]) - static_cast<uint32_t>(in.fy[f]));
            if (dx > kMatchWindow || dx < -kMatchWindow || dy > kMatchWindow || dy < -kMatchWindow ||
                ((taken[f >> 5] >> (f & 31)) & 1u) != 0) {
                continue;
            }
            const uint8_t *d = in.fdesc + static_cast<size_t>(f) * 64;
            uint32_t s = 0;
            for (int k = 0; k < 8; k++) {
                s += static_cast<uint32_t>(__builtin_popcountll(qw[k] ^ Load64(d + 8 * k)));
            }
            if (s < best) {
                best = s;
                bestIndex = f;
            }
        }
        // Runs without a match too; the AVX2 build does likewise, and later picks depend on it.
        taken[bestIndex >> 5] |= 1u << (bestIndex & 31);
        index[t] = static_cast<uint16_t>(bestIndex);
        dist[t] = static_cast<uint16_t>(best);
    }
}

// POPCNT is a separate CPU feature, needed for the scalar bit counts in the AVX2 build.
bool BestMatchAvx2Available() { return CpuHasAvx2() && CpuHasPopcnt(); }

void SetBestMatchForceReference(bool force) { gForceReference.store(force); }

BestMatchFn BestMatchKernel()
{
#if defined(__x86_64__)
    if (BestMatchAvx2Available() && !EnvForcesReference() && !gForceReference.load()) {
        return BestMatchAvx2;
    }
#elif defined(__aarch64__)
    // NEON is part of the aarch64 base instruction set.
    if (!EnvForcesReference() && !gForceReference.load()) {
        return BestMatchNeon;
    }
#else
    (void)EnvForcesReference;
#endif
    return BestMatchRef;
}

} // namespace orb
