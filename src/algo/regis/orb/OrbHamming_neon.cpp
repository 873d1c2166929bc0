// Hamming distances with NEON: byte counts (vcntq_u8) of the four 16-byte
// exclusive-ors of a descriptor, folded by pairwise adds. Four descriptors go
// through one fold, so one pass gives four distances side by side.

#if defined(__aarch64__)

#include <arm_neon.h>

#include <cstddef>

#include "OrbHamming.h"
#include "OrbHammingNeon.h"

namespace orb {

void HammingManyNeon(const uint8_t *query, const uint8_t *base, const uint16_t *idx, uint32_t n, uint16_t *dist)
{
    const HammingQueryNeon q = LoadHammingQueryNeon(query);
    uint32_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const uint8_t *d[4];
        for (int k = 0; k < 4; k++) {
            d[k] = base + static_cast<size_t>(idx[i + k]) * 64;
        }
        vst1_u16(dist + i, HammingFourNeon(q, d[0], d[1], d[2], d[3]));
    }
    for (; i < n; i++) {
        const uint8_t *d = base + static_cast<size_t>(idx[i]) * 64;
        // The same descriptor in every lane: lane 0 holds its distance.
        dist[i] = vget_lane_u16(HammingFourNeon(q, d, d, d, d), 0);
    }
}

} // namespace orb

#endif
