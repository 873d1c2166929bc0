#pragma once

// Hamming distances between 64-byte descriptors, with a hardware population
// count where the CPU has one (chosen once at run time on x86-64), the NEON
// byte count on aarch64, and the compiler's builtin in the reference.

#include <cstdint>

namespace orb {

// dist[i] = popcount(query XOR base[idx[i] * 64 .. +64]) for i < n.
using HammingManyFn = void (*)(const uint8_t *query, const uint8_t *base, const uint16_t *idx, uint32_t n,
                               uint16_t *dist);

void HammingManyRef(const uint8_t *query, const uint8_t *base, const uint16_t *idx, uint32_t n, uint16_t *dist);
#if defined(QOMOD_ORB_HAVE_POPCNT)
void HammingManyPopcnt(const uint8_t *query, const uint8_t *base, const uint16_t *idx, uint32_t n, uint16_t *dist);
#endif

#if defined(__x86_64__)
void HammingManyAvx2(const uint8_t *query, const uint8_t *base, const uint16_t *idx, uint32_t n, uint16_t *dist);
#elif defined(__aarch64__)
void HammingManyNeon(const uint8_t *query, const uint8_t *base, const uint16_t *idx, uint32_t n, uint16_t *dist);
#endif

// Whether the popcount / AVX2 variants can run here (always false off x86-64).
bool HammingPopcntAvailable();
bool HammingAvx2Available();

// The variant in use: AVX2, else POPCNT, when available; NEON on aarch64;
// unless the environment variable QOMOD_FORCE_REFERENCE=1 is set or a test
// forced the reference with SetHammingForceReference(true).
HammingManyFn HammingMany();
void SetHammingForceReference(bool force);

} // namespace orb
