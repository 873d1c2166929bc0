// The window search built for NEON: blocks of four fixed points go through
// the window and taken tests as one lane mask, and a block with a lane left
// gets its four distances in one pass. Each lane keeps the least
// (distance << 16 | index), so the result is the plain scan's choice: the
// least distance, the lowest index among equal ones.

#if defined(__aarch64__)

#include <arm_neon.h>

#include <cstdint>
#include <cstring>

#include "OrbBestMatch.h"
#include "OrbHammingNeon.h"

namespace orb {

void BestMatchNeon(const BestMatchInput &in, uint16_t *index, uint16_t *dist)
{
    const uint32_t fn = in.fn > 1024 ? 1024 : in.fn;
    const uint32_t padded = (fn + 3) & ~3u;
    const uint32_t fullBlocks = fn / 4;
    // Coordinates as unsigned words (the differences wrap like the plain
    // scan's), padded to whole blocks; `closed` marks taken points and the
    // padding with all ones.
    alignas(16) uint32_t fx[1024];
    alignas(16) uint32_t fy[1024];
    alignas(16) uint32_t closed[1024];
    for (uint32_t f = 0; f < fn; f++) {
        fx[f] = static_cast<uint32_t>(in.fx[f]);
        fy[f] = static_cast<uint32_t>(in.fy[f]);
        closed[f] = 0;
    }
    for (uint32_t f = fn; f < padded; f++) {
        fx[f] = fy[f] = 0;
        closed[f] = ~0u;
    }
    // The last partial block reads its descriptors from here, not past the
    // caller's array.
    alignas(16) uint8_t tail[4 * 64] = {0};
    if (fn != padded) {
        std::memcpy(tail, in.fdesc + static_cast<size_t>(fullBlocks) * 256, static_cast<size_t>(fn - 4 * fullBlocks) * 64);
    }
    // |t - f| <= 199 exactly when t - f + 199, taken modulo 2^32, is at most 398.
    const uint32x4_t span = vdupq_n_u32(2u * kMatchWindow);
    const uint32_t laneInit[4] = {0, 1, 2, 3};
    const uint32x4_t lanes = vld1q_u32(laneInit);
    for (uint32_t t = 0; t < in.tn; t++) {
        const HammingQueryNeon q = LoadHammingQueryNeon(in.tdesc + static_cast<size_t>(t) * 64);
        const uint32x4_t ox = vdupq_n_u32(static_cast<uint32_t>(in.tx[t]) + kMatchWindow);
        const uint32x4_t oy = vdupq_n_u32(static_cast<uint32_t>(in.ty[t]) + kMatchWindow);
        uint32x4_t bestV = vdupq_n_u32(~0u);
        for (uint32_t b = 0; b < padded / 4; b++) {
            const uint32x4_t inX = vcleq_u32(vsubq_u32(ox, vld1q_u32(fx + 4 * b)), span);
            const uint32x4_t inY = vcleq_u32(vsubq_u32(oy, vld1q_u32(fy + 4 * b)), span);
            const uint32x4_t open = vbicq_u32(vandq_u32(inX, inY), vld1q_u32(closed + 4 * b));
            if (vmaxvq_u32(open) == 0) {
                continue;
            }
            const uint8_t *d = b < fullBlocks ? in.fdesc + static_cast<size_t>(b) * 256 : tail;
            const uint16x4_t dd = HammingFourNeon(q, d, d + 64, d + 128, d + 192);
            const uint32x4_t key = vorrq_u32(vorrq_u32(vshll_n_u16(dd, 16), vaddq_u32(vdupq_n_u32(4 * b), lanes)),
                                             vmvnq_u32(open));
            bestV = vminq_u32(bestV, key);
        }
        // A distance of 512 never beats the plain scan's starting 512: like
        // no candidate at all (key all ones), it gives index 0.
        const uint32_t bestKey = vminvq_u32(bestV);
        const bool matched = (bestKey >> 16) < 512u;
        const uint32_t bestIndex = matched ? bestKey & 0xFFFFu : 0u;
        if (fn != 0) {
            closed[bestIndex] = ~0u;
        }
        index[t] = static_cast<uint16_t>(bestIndex);
        dist[t] = static_cast<uint16_t>(matched ? bestKey >> 16 : 512u);
    }
}

} // namespace orb

#endif
