#pragma once

// The NEON distance step shared by the Hamming kernel and the window search
// (aarch64 only): four descriptors against one query per call.

#if defined(__aarch64__)

#include <arm_neon.h>

#include <cstdint>

namespace orb {

struct HammingQueryNeon {
    uint8x16_t q[4];
};

inline HammingQueryNeon LoadHammingQueryNeon(const uint8_t *query)
{
    HammingQueryNeon v;
    for (int k = 0; k < 4; k++) {
        v.q[k] = vld1q_u8(query + 16 * k);
    }
    return v;
}

// Set bits of the exclusive-or, four descriptor bytes per count byte (at most
// 32 each).
inline uint8x16_t HammingBytesNeon(const HammingQueryNeon &q, const uint8_t *d)
{
    uint8x16_t c = vcntq_u8(veorq_u8(q.q[0], vld1q_u8(d)));
    c = vaddq_u8(c, vcntq_u8(veorq_u8(q.q[1], vld1q_u8(d + 16))));
    c = vaddq_u8(c, vcntq_u8(veorq_u8(q.q[2], vld1q_u8(d + 32))));
    return vaddq_u8(c, vcntq_u8(veorq_u8(q.q[3], vld1q_u8(d + 48))));
}

// Distances of a, b, c, d (64 bytes each) in lanes 0..3. The two byte-wise
// pairwise folds stay within a byte (at most 64, then 128); the last folds
// widen to 16 bits (a distance is at most 512).
inline uint16x4_t HammingFourNeon(const HammingQueryNeon &q, const uint8_t *a, const uint8_t *b, const uint8_t *c,
                                  const uint8_t *d)
{
    const uint8x16_t ab = vpaddq_u8(HammingBytesNeon(q, a), HammingBytesNeon(q, b));
    const uint8x16_t cd = vpaddq_u8(HammingBytesNeon(q, c), HammingBytesNeon(q, d));
    const uint16x8_t sums = vpaddlq_u8(vpaddq_u8(ab, cd));  // a a b b c c d d
    return vget_low_u16(vpaddq_u16(sums, sums));
}

} // namespace orb

#endif
