// The window search built for AVX2: blocks of eight fixed points go through
// the window and taken tests as one mask; a block with a lane left gets the
// first halves of its eight distances, and the second halves only where the
// first can still beat the best so far.

#if defined(__x86_64__)

#include <immintrin.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

#include "OrbBestMatch.h"

namespace orb {
namespace {

// Population counts of the bytes of x (nibble look-up).
inline __m256i ByteCounts(__m256i x)
{
    const __m256i lut = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2, 1, 2, 2, 3, 1, 2,
                                         2, 3, 2, 3, 3, 4);
    const __m256i low = _mm256_set1_epi8(0x0f);
    return _mm256_add_epi8(_mm256_shuffle_epi8(lut, _mm256_and_si256(x, low)),
                           _mm256_shuffle_epi8(lut, _mm256_and_si256(_mm256_srli_epi16(x, 4), low)));
}

// Distances over one half (q against bytes 0-31 or 32-63) of the four
// descriptors at d, d + 64, d + 128, d + 192, one per 64-bit lane. The byte
// counts of each descriptor are folded onto one quadword before the single
// sum of absolute differences (at most 32 per byte, no overflow).
inline __m256i HalfDistances4(__m256i q, const uint8_t *d)
{
    __m256i c[4];
    for (int k = 0; k < 4; k++) {
        c[k] = ByteCounts(_mm256_xor_si256(q, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(d + 64 * k))));
    }
    // Per 128-bit half: descriptor 0, 1 (and 2, 3) with their two quadwords added.
    const __m256i p01 = _mm256_add_epi8(_mm256_unpacklo_epi64(c[0], c[1]), _mm256_unpackhi_epi64(c[0], c[1]));
    const __m256i p23 = _mm256_add_epi8(_mm256_unpacklo_epi64(c[2], c[3]), _mm256_unpackhi_epi64(c[2], c[3]));
    const __m256i r = _mm256_add_epi8(_mm256_permute2x128_si256(p01, p23, 0x20), _mm256_permute2x128_si256(p01, p23, 0x31));
    return _mm256_sad_epu8(r, _mm256_setzero_si256());
}

// Two results of HalfDistances4 (descriptors 0-3 and 4-7) as eight 32-bit
// lanes in descriptor order.
inline __m256i Lanes8(__m256i low, __m256i high)
{
    const __m256i mixed = _mm256_or_si256(low, _mm256_slli_epi64(high, 32));  // 0 4 1 5 2 6 3 7
    return _mm256_permutevar8x32_epi32(mixed, _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7));
}

constexpr uint32_t kGrid = 4096;  // coordinates below this are sorted spatially

// Z order of 16 x 16 pixel cells.
inline uint32_t CellCode(int32_t x, int32_t y)
{
    const uint32_t cx = static_cast<uint32_t>(x) >> 4, cy = static_cast<uint32_t>(y) >> 4;
    uint32_t z = 0;
    for (int bit = 0; bit < 8; bit++) {
        z |= ((cx >> bit) & 1u) << (2 * bit);
        z |= ((cy >> bit) & 1u) << (2 * bit + 1);
    }
    return z;
}

} // namespace

void BestMatchAvx2(const BestMatchInput &in, uint16_t *index, uint16_t *dist)
{
    const uint32_t fn = in.fn > 1024 ? 1024 : in.fn;
    // With every coordinate below 4096 no difference wraps: the fixed points
    // go in Z order, blocks of eight neighbours, and a target visits only the
    // blocks whose box meets its window, its own neighbourhood first so that
    // the best distance drops early. Otherwise every block is visited, in
    // index order. The least (distance << 16 | index) is the plain scan's
    // choice whatever the order.
    bool spatial = fn > 8;
    for (uint32_t t = 0; t < in.tn && spatial; t++) {
        spatial = static_cast<uint32_t>(in.tx[t]) < kGrid && static_cast<uint32_t>(in.ty[t]) < kGrid;
    }
    for (uint32_t f = 0; f < fn && spatial; f++) {
        spatial = static_cast<uint32_t>(in.fx[f]) < kGrid && static_cast<uint32_t>(in.fy[f]) < kGrid;
    }
    uint32_t keys[1024];  // cell code << 16 | fixed index, in position order
    if (spatial) {
        uint32_t tmp[1024];
        for (uint32_t f = 0; f < fn; f++) {
            keys[f] = CellCode(in.fx[f], in.fy[f]) << 16 | f;
        }
        for (int shift = 16; shift < 32; shift += 8) {
            uint32_t count[257] = {0};
            for (uint32_t f = 0; f < fn; f++) {
                count[((keys[f] >> shift) & 0xFFu) + 1]++;
            }
            for (int k = 0; k < 256; k++) {
                count[k + 1] += count[k];
            }
            for (uint32_t f = 0; f < fn; f++) {
                tmp[count[(keys[f] >> shift) & 0xFFu]++] = keys[f];
            }
            std::memcpy(keys, tmp, fn * sizeof(uint32_t));
        }
    } else {
        for (uint32_t f = 0; f < fn; f++) {
            keys[f] = f;
        }
    }
    // Positions padded to whole blocks of eight; the padding is masked off.
    alignas(32) int32_t fx[1024 + 8];
    alignas(32) int32_t fy[1024 + 8];
    alignas(32) int32_t fixedIndex[1024 + 8];
    alignas(32) uint8_t desc[(1024 + 8) * 64];
    uint16_t position[1024];
    for (uint32_t p = 0; p < fn; p++) {
        const uint32_t f = keys[p] & 0xFFFFu;
        position[f] = static_cast<uint16_t>(p);
        fx[p] = in.fx[f];
        fy[p] = in.fy[f];
        fixedIndex[p] = static_cast<int32_t>(f);
        std::memcpy(desc + static_cast<size_t>(p) * 64, in.fdesc + static_cast<size_t>(f) * 64, 64);
    }
    for (uint32_t p = fn; p < fn + 8; p++) {
        fx[p] = fy[p] = fixedIndex[p] = 0;
        std::memset(desc + static_cast<size_t>(p) * 64, 0, 64);
    }
    const uint32_t blocks = (fn + 7) / 8;
    // Boxes of the blocks; the unused ones meet no window.
    alignas(32) int32_t boxMinX[128], boxMaxX[128], boxMinY[128], boxMaxY[128];
    for (uint32_t b = 0; b < 128; b++) {
        boxMinX[b] = boxMinY[b] = INT32_MAX / 2;
        boxMaxX[b] = boxMaxY[b] = INT32_MIN / 2;
    }
    for (uint32_t b = 0; b < blocks; b++) {
        for (uint32_t p = 8 * b; p < std::min(fn, 8 * b + 8); p++) {
            boxMinX[b] = std::min(boxMinX[b], fx[p]);
            boxMaxX[b] = std::max(boxMaxX[b], fx[p]);
            boxMinY[b] = std::min(boxMinY[b], fy[p]);
            boxMaxY[b] = std::max(boxMaxY[b], fy[p]);
        }
    }
    // One byte of flags per block: taken positions and the padding.
    uint8_t blocked[129] = {0};
    if ((fn & 7u) != 0) {
        blocked[fn / 8] = static_cast<uint8_t>(0xFFu << (fn & 7u));
    }
    const __m256i hi = _mm256_set1_epi32(kMatchWindow);
    const __m256i lo = _mm256_set1_epi32(-kMatchWindow);
    const __m256i ones = _mm256_set1_epi32(-1);
    const __m256i laneBits = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
    for (uint32_t t = 0; t < in.tn; t++) {
        const uint8_t *q = in.tdesc + static_cast<size_t>(t) * 64;
        const __m256i q0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(q));
        const __m256i q1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(q + 32));
        const __m256i tx = _mm256_set1_epi32(in.tx[t]);
        const __m256i ty = _mm256_set1_epi32(in.ty[t]);
        // The least key so far in every lane: the reductions stay in vector
        // registers, off the path through the scalar unit.
        __m256i bestV = ones;
        // Tries one block (inlined: a call per block costs more than its work).
        auto visit = [&](uint32_t b) __attribute__((always_inline)) {
            const __m256i dx = _mm256_sub_epi32(tx, _mm256_load_si256(reinterpret_cast<const __m256i *>(fx + 8 * b)));
            const __m256i dy = _mm256_sub_epi32(ty, _mm256_load_si256(reinterpret_cast<const __m256i *>(fy + 8 * b)));
            const __m256i skip = _mm256_or_si256(
                _mm256_or_si256(_mm256_or_si256(_mm256_cmpgt_epi32(dx, hi), _mm256_cmpgt_epi32(lo, dx)),
                                _mm256_or_si256(_mm256_cmpgt_epi32(dy, hi), _mm256_cmpgt_epi32(lo, dy))),
                _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(blocked[b]), laneBits), laneBits));
            if (_mm256_testc_si256(skip, ones) != 0) {
                return;
            }
            const uint8_t *base = desc + static_cast<size_t>(8 * b) * 64;
            // The first half bounds a distance from below: a lane whose first
            // half already exceeds the best distance cannot win.
            const __m256i first = Lanes8(HalfDistances4(q0, base), HalfDistances4(q0, base + 256));
            // (65535 before any distance: above every first half, like 512.)
            const __m256i bound = _mm256_srli_epi32(bestV, 16);
            const __m256i closed = _mm256_or_si256(skip, _mm256_cmpgt_epi32(first, bound));
            if (_mm256_testc_si256(closed, ones) != 0) {
                return;
            }
            // Second halves only for the groups of four with a lane left (the
            // others keep the first half alone and stay masked).
            const int openMask = ~_mm256_movemask_ps(_mm256_castsi256_ps(closed));
            const __m256i lowHalf = (openMask & 0x0F) != 0 ? HalfDistances4(q1, base + 32) : _mm256_setzero_si256();
            const __m256i highHalf = (openMask & 0xF0) != 0 ? HalfDistances4(q1, base + 288) : _mm256_setzero_si256();
            const __m256i d = _mm256_add_epi32(first, Lanes8(lowHalf, highHalf));
            const __m256i k = _mm256_or_si256(
                _mm256_or_si256(_mm256_slli_epi32(d, 16),
                                _mm256_load_si256(reinterpret_cast<const __m256i *>(fixedIndex + 8 * b))),
                closed);
            __m256i m = _mm256_min_epu32(k, _mm256_permute2x128_si256(k, k, 1));
            m = _mm256_min_epu32(m, _mm256_shuffle_epi32(m, _MM_SHUFFLE(1, 0, 3, 2)));
            m = _mm256_min_epu32(m, _mm256_shuffle_epi32(m, _MM_SHUFFLE(2, 3, 0, 1)));
            bestV = _mm256_min_epu32(bestV, m);
        };
        if (spatial) {
            uint64_t meets[2] = {0, 0};
            const __m256i left = _mm256_set1_epi32(in.tx[t] - kMatchWindow - 1);
            const __m256i right = _mm256_set1_epi32(in.tx[t] + kMatchWindow + 1);
            const __m256i top = _mm256_set1_epi32(in.ty[t] - kMatchWindow - 1);
            const __m256i bottom = _mm256_set1_epi32(in.ty[t] + kMatchWindow + 1);
            for (uint32_t g = 0; g < (blocks + 7) / 8; g++) {
                const __m256i x0 = _mm256_load_si256(reinterpret_cast<const __m256i *>(boxMinX + 8 * g));
                const __m256i x1 = _mm256_load_si256(reinterpret_cast<const __m256i *>(boxMaxX + 8 * g));
                const __m256i y0 = _mm256_load_si256(reinterpret_cast<const __m256i *>(boxMinY + 8 * g));
                const __m256i y1 = _mm256_load_si256(reinterpret_cast<const __m256i *>(boxMaxY + 8 * g));
                const __m256i m = _mm256_and_si256(
                    _mm256_and_si256(_mm256_cmpgt_epi32(x1, left), _mm256_cmpgt_epi32(right, x0)),
                    _mm256_and_si256(_mm256_cmpgt_epi32(y1, top), _mm256_cmpgt_epi32(bottom, y0)));
                meets[g / 8] |= static_cast<uint64_t>(_mm256_movemask_ps(_mm256_castsi256_ps(m))) << (8 * (g % 8));
            }
            // The target's own place in the Z order, and the blocks around it first.
            const uint32_t code = CellCode(in.tx[t], in.ty[t]) << 16;
            const uint32_t at = static_cast<uint32_t>(std::lower_bound(keys, keys + fn, code) - keys) / 8;
            const uint32_t from = at >= 2 ? at - 2 : 0, to = std::min(blocks, at + 3);
            for (uint32_t b = from; b < to; b++) {
                if (((meets[b / 64] >> (b % 64)) & 1u) != 0) {
                    meets[b / 64] &= ~(uint64_t{1} << (b % 64));
                    visit(b);
                }
            }
            for (uint32_t word = 0; word < 2; word++) {
                for (uint64_t bits = meets[word]; bits != 0; bits &= bits - 1) {
                    visit(64 * word + static_cast<uint32_t>(__builtin_ctzll(bits)));
                }
            }
        } else {
            for (uint32_t b = 0; b < blocks; b++) {
                visit(b);
            }
        }
        // A distance of 512 never beats the plain scan's starting 512: like
        // no candidate at all, it gives index 0.
        const uint32_t bestKey = static_cast<uint32_t>(_mm256_cvtsi256_si32(bestV));
        const bool matched = (bestKey >> 16) < 512u;
        const uint32_t bestIndex = matched ? bestKey & 0xFFFFu : 0u;
        if (fn != 0) {
            const uint32_t p = position[bestIndex];
            blocked[p / 8] |= static_cast<uint8_t>(1u << (p & 7u));
        }
        index[t] = static_cast<uint16_t>(bestIndex);
        dist[t] = static_cast<uint16_t>(matched ? bestKey >> 16 : 512u);
    }
}

} // namespace orb

#endif
