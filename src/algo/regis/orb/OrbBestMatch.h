#pragma once

// The window search of the matcher: every target point in order takes the
// fixed point of least Hamming distance among those within ±199 pixels in x
// and in y that no earlier target took (the lowest index on equal distances).
// A target with no such fixed point gets distance 512 and index 0, and index
// 0 is taken all the same. The plain build, the AVX2 build (chosen at run
// time on x86-64) and the NEON build (aarch64) give the same indices and
// distances.

#include <cstdint>

namespace orb {

constexpr int32_t kMatchWindow = 199;

struct BestMatchInput {
    const int32_t *tx;  // target coordinates (as signed 32-bit words)
    const int32_t *ty;
    const uint8_t *tdesc;  // 64 bytes per target
    uint32_t tn;
    const int32_t *fx;  // fixed coordinates
    const int32_t *fy;
    const uint8_t *fdesc;  // 64 bytes per fixed point
    uint32_t fn;           // at most 1024
};

// index[t], dist[t] for t < in.tn.
using BestMatchFn = void (*)(const BestMatchInput &in, uint16_t *index, uint16_t *dist);

void BestMatchRef(const BestMatchInput &in, uint16_t *index, uint16_t *dist);
#if defined(__x86_64__)
void BestMatchAvx2(const BestMatchInput &in, uint16_t *index, uint16_t *dist);
#elif defined(__aarch64__)
void BestMatchNeon(const BestMatchInput &in, uint16_t *index, uint16_t *dist);
#endif

bool BestMatchAvx2Available();
// AVX2 (with POPCNT) when the CPU has it, NEON on aarch64, unless
// QOMOD_FORCE_REFERENCE=1 or SetBestMatchForceReference(true).
BestMatchFn BestMatchKernel();
void SetBestMatchForceReference(bool force);

} // namespace orb
