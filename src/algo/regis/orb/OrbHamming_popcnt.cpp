// Hamming distances with the POPCNT instruction (this file is compiled with
// -mpopcnt and only called when the CPU reports the feature).

#include <cstring>

#include "OrbHamming.h"

namespace orb {

void HammingManyPopcnt(const uint8_t *query, const uint8_t *base, const uint16_t *idx, uint32_t n, uint16_t *dist)
{
    uint64_t q[8];
    std::memcpy(q, query, sizeof(q));
    for (uint32_t i = 0; i < n; i++) {
        uint64_t d[8];
        std::memcpy(d, base + static_cast<size_t>(idx[i]) * 64, sizeof(d));
        uint32_t s = 0;
        for (int k = 0; k < 8; k++) {
            s += static_cast<uint32_t>(__builtin_popcountll(q[k] ^ d[k]));
        }
        dist[i] = static_cast<uint16_t>(s);
    }
}

} // namespace orb
