/*
 * Computes 64-byte descriptor distances in portable code and picks the kernel for callers at run
 * time. HammingMany tests CPU support, the environment and an atomic flag, then returns a function
 * pointer.
 */
#include "OrbHamming.h"

#include "OrbDispatch.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace orb {
namespace {

inline uint64_t Load64(const uint8_t *p)
{
    // The copy permits any alignment of p; byte order cannot change the count, since both operands
    // load alike.
    uint64_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

std::atomic<bool> gForceReference{false};

} // namespace

void HammingManyRef(const uint8_t *query, const uint8_t *base, const uint16_t *idx, uint32_t n, uint16_t *dist)
{
    uint64_t q[8];
    for (int k = 0; k < 8; k++) {
        q[k] = Load64(query + 8 * k);
    }
    for (uint32_t i = 0; i < n; i++) {
        const uint8_t *d = base + static_cast<size_t>(idx[i]) * 64;
        uint32_t s = 0;
        for (int k = 0; k < 8; k++) {
            s += static_cast<uint32_t>(__builtin_popcountll(q[k] ^ Load64(d + 8 * k)));
        }
        // At most 8 * 64 = 512, so the narrowing loses nothing.
        dist[i] = static_cast<uint16_t>(s);
    }
}

bool HammingPopcntAvailable()
{
#if defined(QOMOD_ORB_HAVE_POPCNT)
    return CpuHasPopcnt();
#else
    return false;
#endif
}

bool HammingAvx2Available() { return CpuHasAvx2(); }

// Affects only later HammingMany calls: a pointer already fetched keeps its kernel.
void SetHammingForceReference(bool force) { gForceReference.store(force); }

HammingManyFn HammingMany()
{
#if defined(__x86_64__)
    if (HammingAvx2Available() && !EnvForcesReference() && !gForceReference.load()) {
        return HammingManyAvx2;
    }
#elif defined(__aarch64__)
    // NEON is part of the aarch64 base instruction set.
    if (!EnvForcesReference() && !gForceReference.load()) {
        return HammingManyNeon;
    }
#endif
#if defined(QOMOD_ORB_HAVE_POPCNT)
    if (HammingPopcntAvailable() && !EnvForcesReference() && !gForceReference.load()) {
        return HammingManyPopcnt;
    }
#endif
    // Forcing the reference ends here because every branch above repeats both force tests.
    return HammingManyRef;
}

} // namespace orb
