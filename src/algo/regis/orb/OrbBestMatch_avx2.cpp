// The window search built for AVX2. For every target the fixed points in its
// window that no earlier target took are first packed into a list (the fixed
// points are sorted once into a grid of cells, so that a target tests only the
// rows of cells its window meets). The first halves of the listed distances
// follow, eight at a time; the least of them gives one full distance, which
// bounds the best from above, and only the listed points whose first half does
// not exceed that bound get their second half. The least (distance << 16 |
// index) over the list is the plain scan's choice whatever the order.

#if defined(__x86_64__)

#include <immintrin.h>

#include <algorithm>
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

inline __m256i Load32(const uint8_t *p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)); }

// Distances of q to the 32 bytes at each of d0..d3, one per 64-bit lane. The
// byte counts of each descriptor are folded onto one quadword before the single
// sum of absolute differences (at most 32 per byte, no overflow).
inline __m256i HalfDistances4(__m256i q, const uint8_t *d0, const uint8_t *d1, const uint8_t *d2, const uint8_t *d3)
{
    const __m256i c0 = ByteCounts(_mm256_xor_si256(q, Load32(d0)));
    const __m256i c1 = ByteCounts(_mm256_xor_si256(q, Load32(d1)));
    const __m256i c2 = ByteCounts(_mm256_xor_si256(q, Load32(d2)));
    const __m256i c3 = ByteCounts(_mm256_xor_si256(q, Load32(d3)));
    // Per 128-bit half: descriptor 0, 1 (and 2, 3) with their two quadwords added.
    const __m256i p01 = _mm256_add_epi8(_mm256_unpacklo_epi64(c0, c1), _mm256_unpackhi_epi64(c0, c1));
    const __m256i p23 = _mm256_add_epi8(_mm256_unpacklo_epi64(c2, c3), _mm256_unpackhi_epi64(c2, c3));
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

// The distances over bytes [half, half + 32) of q to the eight fixed points
// listed at f (64-byte descriptors from base).
inline __m256i HalfDistances8(__m256i q, const uint8_t *base, const uint32_t *f)
{
    return Lanes8(HalfDistances4(q, base + 64 * f[0], base + 64 * f[1], base + 64 * f[2], base + 64 * f[3]),
                  HalfDistances4(q, base + 64 * f[4], base + 64 * f[5], base + 64 * f[6], base + 64 * f[7]));
}

// Least unsigned 32-bit lane, in every lane.
inline __m256i MinLanes(__m256i k)
{
    __m256i m = _mm256_min_epu32(k, _mm256_permute2x128_si256(k, k, 1));
    m = _mm256_min_epu32(m, _mm256_shuffle_epi32(m, _MM_SHUFFLE(1, 0, 3, 2)));
    return _mm256_min_epu32(m, _mm256_shuffle_epi32(m, _MM_SHUFFLE(2, 3, 0, 1)));
}

// For every 8-bit lane mask, the lanes that are set, in order, one per byte:
// the permutation that packs the kept lanes of a vector to its front.
struct PackTable {
    uint64_t lanes[256];
    constexpr PackTable() : lanes()
    {
        for (uint32_t m = 0; m < 256; m++) {
            uint64_t v = 0;
            int k = 0;
            for (uint32_t lane = 0; lane < 8; lane++) {
                if (((m >> lane) & 1u) != 0) {
                    v |= static_cast<uint64_t>(lane) << (8 * k++);
                }
            }
            lanes[m] = v;
        }
    }
};
constexpr PackTable kPack;

// Writes the lanes of v kept by mask to out (all eight lanes are stored; the
// ones past the kept count are scratch) and returns how many were kept.
inline uint32_t PackLanes(__m256i v, uint32_t mask, uint32_t *out)
{
    const __m256i perm = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(kPack.lanes[mask])));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), _mm256_permutevar8x32_epi32(v, perm));
    return static_cast<uint32_t>(__builtin_popcount(mask));
}

// The distance over bytes 32 .. 63 of the query (its four words q) to the
// descriptor at d, in the scalar unit.
inline uint32_t SecondHalfDistance(const uint64_t q[4], const uint8_t *d)
{
    uint32_t sum = 0;
    for (int k = 0; k < 4; k++) {
        uint64_t w;
        std::memcpy(&w, d + 32 + 8 * k, 8);
        sum += static_cast<uint32_t>(__builtin_popcountll(q[k] ^ w));
    }
    return sum;
}

constexpr uint32_t kGrid = 4096;      // fixed coordinates below this go into the grid
constexpr uint32_t kMaxCells = 2048;  // cells of at least 32 x 32 pixels, no more than this
// A taken point's grid word: x + 199 - 0x8000 is 32768 or more modulo 2^16
// for every target whose window meets the grid (x + 199 in 0..4494).
constexpr uint32_t kFar = 0x8000u;
// Up to this many second halves go through the scalar unit rather than a
// vector block of eight.
constexpr uint32_t kFewSurvivors = 8;

} // namespace

void BestMatchAvx2(const BestMatchInput &in, uint16_t *index, uint16_t *dist)
{
    const uint32_t fn = in.fn > 1024 ? 1024 : in.fn;
    // With every fixed coordinate below 4096 the fixed points are sorted by
    // cell, rows of cells one after the other, and the cells a target's window
    // meets in one row are one run of the sorted order. Otherwise the whole set
    // is one run in index order. Every listed point still passes the exact
    // window test (with the wrapping differences of the plain build), so the
    // grid only decides which points are tested.
    bool spatial = fn != 0;
    int32_t minX = INT32_MAX, maxX = 0, minY = INT32_MAX, maxY = 0;
    for (uint32_t f = 0; f < fn && spatial; f++) {
        spatial = static_cast<uint32_t>(in.fx[f]) < kGrid && static_cast<uint32_t>(in.fy[f]) < kGrid;
        minX = std::min(minX, in.fx[f]);
        maxX = std::max(maxX, in.fx[f]);
        minY = std::min(minY, in.fy[f]);
        maxY = std::max(maxY, in.fy[f]);
    }
    // Sorted order, padded by eight for the whole-vector loads past a run's end.
    alignas(32) int32_t sx[1024 + 8];
    alignas(32) int32_t sy[1024 + 8];
    alignas(32) uint32_t sxy[1024 + 8];  // grid: x | y << 16
    alignas(32) uint32_t sIndex[1024 + 8];
    alignas(8) uint8_t taken[1024 + 8];  // without the grid: 0xFF at the positions already taken
    uint16_t position[1024];             // sorted position of every fixed index
    uint16_t cellStart[kMaxCells + 1];
    uint32_t shift = 5, cols = 1, rows = 1;
    if (spatial) {
        while (((static_cast<uint32_t>(maxX - minX) >> shift) + 1) * ((static_cast<uint32_t>(maxY - minY) >> shift) + 1) >
               kMaxCells) {
            shift++;
        }
        cols = (static_cast<uint32_t>(maxX - minX) >> shift) + 1;
        rows = (static_cast<uint32_t>(maxY - minY) >> shift) + 1;
        const uint32_t cells = cols * rows;
        uint16_t cellOf[1024];
        std::memset(cellStart, 0, (cells + 1) * sizeof(cellStart[0]));
        for (uint32_t f = 0; f < fn; f++) {
            cellOf[f] = static_cast<uint16_t>((static_cast<uint32_t>(in.fy[f] - minY) >> shift) * cols +
                                              (static_cast<uint32_t>(in.fx[f] - minX) >> shift));
            cellStart[cellOf[f] + 1]++;
        }
        for (uint32_t c = 0; c < cells; c++) {
            cellStart[c + 1] = static_cast<uint16_t>(cellStart[c + 1] + cellStart[c]);
        }
        uint16_t next[kMaxCells];
        std::memcpy(next, cellStart, cells * sizeof(next[0]));
        for (uint32_t f = 0; f < fn; f++) {
            const uint32_t p = next[cellOf[f]]++;
            position[f] = static_cast<uint16_t>(p);
            sxy[p] = static_cast<uint32_t>(in.fx[f]) | static_cast<uint32_t>(in.fy[f]) << 16;
            sIndex[p] = f;
        }
        for (uint32_t p = fn; p < fn + 8; p++) {
            sxy[p] = kFar;
            sIndex[p] = 0;
        }
    } else {
        for (uint32_t f = 0; f < fn; f++) {
            position[f] = static_cast<uint16_t>(f);
            sx[f] = in.fx[f];
            sy[f] = in.fy[f];
            sIndex[f] = f;
        }
        for (uint32_t p = fn; p < fn + 8; p++) {
            sx[p] = sy[p] = 0;
            sIndex[p] = 0;
        }
        std::memset(taken, 0, sizeof(taken));
    }

    alignas(32) uint32_t cand[1024 + 8];
    alignas(32) uint32_t halves[1024 + 8];
    alignas(32) uint32_t survivors[1024 + 8];
    alignas(32) uint32_t survivorHalves[1024 + 8];
    const __m256i ones = _mm256_set1_epi32(-1);
    const __m256i laneIndex = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    for (uint32_t t = 0; t < in.tn; t++) {
        const uint8_t *q = in.tdesc + static_cast<size_t>(t) * 64;
        const __m256i q0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(q));
        const __m256i q1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(q + 32));
        uint32_t n = 0;
        // Without the grid: every untaken fixed point whose (dx + 199,
        // dy + 199), in wrapping 32-bit words, are both at most 398.
        auto gatherAll = [&]() {
            const __m256i tx = _mm256_set1_epi32(static_cast<int32_t>(static_cast<uint32_t>(in.tx[t]) + kMatchWindow));
            const __m256i ty = _mm256_set1_epi32(static_cast<int32_t>(static_cast<uint32_t>(in.ty[t]) + kMatchWindow));
            const __m256i span = _mm256_set1_epi32(2 * kMatchWindow);
            for (uint32_t p = 0; p < fn; p += 8) {
                const __m256i ux = _mm256_sub_epi32(tx, _mm256_load_si256(reinterpret_cast<const __m256i *>(sx + p)));
                const __m256i uy = _mm256_sub_epi32(ty, _mm256_load_si256(reinterpret_cast<const __m256i *>(sy + p)));
                const __m256i inside = _mm256_cmpeq_epi32(_mm256_max_epu32(_mm256_max_epu32(ux, uy), span), span);
                const __m256i gone = _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(taken + p)));
                const __m256i past = _mm256_cmpgt_epi32(laneIndex, _mm256_set1_epi32(static_cast<int32_t>(fn - p - 1)));
                const uint32_t keep = static_cast<uint32_t>(
                    _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_andnot_si256(_mm256_or_si256(gone, past), inside))));
                n += PackLanes(_mm256_load_si256(reinterpret_cast<const __m256i *>(sIndex + p)), keep, cand + n);
            }
        };
        // With the grid: the fixed coordinates and those of every target whose
        // window meets the grid fit in 16 bits, x and y side by side in one
        // word, and a taken point has its word moved out of every window.
        // Lists the points of sorted positions [begin, end) in the window;
        // the lanes past end belong to cells outside the window or hold kFar.
        const __m256i txy = _mm256_set1_epi32(static_cast<int32_t>(
            ((static_cast<uint32_t>(in.tx[t]) + kMatchWindow) & 0xFFFFu) | (static_cast<uint32_t>(in.ty[t]) + kMatchWindow) << 16));
        const __m256i span16 = _mm256_set1_epi16(2 * kMatchWindow);
        auto gather = [&](uint32_t begin, uint32_t end) __attribute__((always_inline)) {
            for (uint32_t p = begin; p < end; p += 8) {
                const __m256i u = _mm256_sub_epi16(txy, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(sxy + p)));
                const __m256i inside = _mm256_cmpeq_epi32(_mm256_max_epu16(u, span16), span16);
                const uint32_t keep = static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(inside)));
                n += PackLanes(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(sIndex + p)), keep, cand + n);
            }
        };
        if (!spatial) {
            gatherAll();
        } else {
            const int64_t x0 = static_cast<int64_t>(in.tx[t]) - kMatchWindow - minX;
            const int64_t x1 = static_cast<int64_t>(in.tx[t]) + kMatchWindow - minX;
            const int64_t y0 = static_cast<int64_t>(in.ty[t]) - kMatchWindow - minY;
            const int64_t y1 = static_cast<int64_t>(in.ty[t]) + kMatchWindow - minY;
            if (x1 >= 0 && y1 >= 0 && x0 <= maxX - minX && y0 <= maxY - minY) {
                const uint32_t c0 = x0 < 0 ? 0u : static_cast<uint32_t>(x0) >> shift;
                const uint32_t c1 = std::min<uint32_t>(cols - 1, static_cast<uint32_t>(std::min<int64_t>(x1, kGrid)) >> shift);
                const uint32_t r0 = y0 < 0 ? 0u : static_cast<uint32_t>(y0) >> shift;
                const uint32_t r1 = std::min<uint32_t>(rows - 1, static_cast<uint32_t>(std::min<int64_t>(y1, kGrid)) >> shift);
                // Runs of neighbouring rows that meet end to end go as one.
                // The lanes a run's last vector reads past its end hold cells
                // outside the window (beyond it in x, or the row after the
                // last) or padding, which fail the window test.
                uint32_t begin = cellStart[r0 * cols + c0], end = cellStart[r0 * cols + c1 + 1];
                for (uint32_t r = r0 + 1; r <= r1; r++) {
                    const uint32_t b = cellStart[r * cols + c0], e = cellStart[r * cols + c1 + 1];
                    if (b != end) {
                        gather(begin, end);
                        begin = b;
                    }
                    end = e;
                }
                gather(begin, end);
            }
        }
        // The least (distance << 16 | index): the plain scan's choice.
        uint32_t bestKey = UINT32_MAX;
        if (n != 0) {
            std::memset(cand + n, 0, 8 * sizeof(cand[0]));  // index 0 exists: n != 0 needs fn != 0
            __m256i least = ones;
            for (uint32_t i = 0; i < n; i += 8) {
                const __m256i h = HalfDistances8(q0, in.fdesc, cand + i);
                _mm256_store_si256(reinterpret_cast<__m256i *>(halves + i), h);
                const __m256i past = _mm256_cmpgt_epi32(laneIndex, _mm256_set1_epi32(static_cast<int32_t>(n - i - 1)));
                const __m256i key = _mm256_or_si256(
                    _mm256_or_si256(_mm256_slli_epi32(h, 16), _mm256_load_si256(reinterpret_cast<const __m256i *>(cand + i))),
                    past);
                least = _mm256_min_epu32(least, key);
            }
            // The full distance of the least first half bounds the best: a
            // point whose first half alone exceeds it cannot win.
            const uint32_t leastKey = static_cast<uint32_t>(_mm256_cvtsi256_si32(MinLanes(least)));
            uint64_t qHigh[4];
            std::memcpy(qHigh, q + 32, sizeof(qHigh));
            const uint32_t bound =
                (leastKey >> 16) + SecondHalfDistance(qHigh, in.fdesc + static_cast<size_t>(leastKey & 0xFFFFu) * 64);
            const __m256i limit = _mm256_set1_epi32(static_cast<int32_t>(bound));
            uint32_t m = 0;
            for (uint32_t i = 0; i < n; i += 8) {
                const __m256i h = _mm256_load_si256(reinterpret_cast<const __m256i *>(halves + i));
                const __m256i past = _mm256_cmpgt_epi32(laneIndex, _mm256_set1_epi32(static_cast<int32_t>(n - i - 1)));
                const __m256i out = _mm256_or_si256(_mm256_cmpgt_epi32(h, limit), past);
                const uint32_t keep = ~static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(out))) & 0xFFu;
                PackLanes(h, keep, survivorHalves + m);
                m += PackLanes(_mm256_load_si256(reinterpret_cast<const __m256i *>(cand + i)), keep, survivors + m);
            }
            if (m <= kFewSurvivors) {
                for (uint32_t j = 0; j < m; j++) {
                    const uint32_t full =
                        survivorHalves[j] + SecondHalfDistance(qHigh, in.fdesc + static_cast<size_t>(survivors[j]) * 64);
                    bestKey = std::min(bestKey, full << 16 | survivors[j]);
                }
                m = 0;
            }
            std::memset(survivors + m, 0, 8 * sizeof(survivors[0]));
            std::memset(survivorHalves + m, 0, 8 * sizeof(survivorHalves[0]));
            __m256i best = ones;
            for (uint32_t i = 0; i < m; i += 8) {
                const __m256i d2 = _mm256_add_epi32(
                    _mm256_loadu_si256(reinterpret_cast<const __m256i *>(survivorHalves + i)),
                    HalfDistances8(q1, in.fdesc + 32, survivors + i));
                const __m256i past = _mm256_cmpgt_epi32(laneIndex, _mm256_set1_epi32(static_cast<int32_t>(m - i - 1)));
                const __m256i key = _mm256_or_si256(
                    _mm256_or_si256(_mm256_slli_epi32(d2, 16),
                                    _mm256_loadu_si256(reinterpret_cast<const __m256i *>(survivors + i))),
                    past);
                best = _mm256_min_epu32(best, key);
            }
            if (m != 0) {
                bestKey = static_cast<uint32_t>(_mm256_cvtsi256_si32(MinLanes(best)));
            }
        }
        // A distance of 512 never beats the plain scan's starting 512: like
        // no candidate at all, it gives index 0.
        const bool matched = (bestKey >> 16) < 512u;
        const uint32_t bestIndex = matched ? bestKey & 0xFFFFu : 0u;
        if (spatial) {
            sxy[position[bestIndex]] = kFar;
        } else if (fn != 0) {
            taken[position[bestIndex]] = 0xFF;
        }
        index[t] = static_cast<uint16_t>(bestIndex);
        dist[t] = static_cast<uint16_t>(matched ? bestKey >> 16 : 512u);
    }
}

} // namespace orb

#endif
