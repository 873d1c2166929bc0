// Harris-type corner detector, row by row in integer arithmetic.
//
// The frame is first smoothed by the window (when the robustness setting asks
// for it). Per pixel: x and y differences smoothed across by the gradient taps (a
// Sobel pair for {1, 2, 1}), shifted right by the gradient shift; the three
// products gx², gy², gx·gy summed over the separable window a b c b a in both
// directions and divided by the window weight; score from the determinant and
// trace of that tensor. A corner is a local maximum of the score over 5 × 5
// pixels that lies above the threshold; corners are then taken strongest first,
// dropped when a strictly stronger corner lies within the suppression radius,
// with an equal share of the output for each zone.
//
// Scale: with the default taps a right-angle step corner of contrast c (grey
// levels) scores about 21·c^4, so the extraction threshold of 10^6 sits at a
// contrast of about 15: sensor noise of a few grey levels stays far below it,
// and a straight edge scores 0 (its determinant vanishes and the trace term
// makes the response negative).

#include "fpx_detector.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <atomic>
#include <cstdlib>

namespace eva {

#define FPX_KERNEL_NS fpx_ref
#include "fpx_kernels.inc"
#undef FPX_KERNEL_NS

#if defined(__x86_64__)
namespace fpx_avx2 {
bool Run(const uint8_t *img, uint32_t width, uint32_t height, uint32_t stride, const FpxParams &p, bool standard,
         const FpxWorkspace &ws, uint64_t *cand, size_t capacity, size_t &count);
}
#endif

namespace {

std::atomic<bool> gForceReference{false};

bool UseAvx2()
{
#if defined(__x86_64__)
    static const bool has = __builtin_cpu_supports("avx2") != 0;
    static const bool envRef = [] {
        const char *v = std::getenv("QOMOD_FORCE_REFERENCE");
        return v != nullptr && v[0] == '1' && v[1] == '\0';
    }();
    return has && !envRef && !gForceReference.load(std::memory_order_relaxed);
#else
    return false;
#endif
}

} // namespace

#if !defined(__x86_64__)
namespace fpx_avx2 {
inline bool Run(const uint8_t *, uint32_t, uint32_t, uint32_t, const FpxParams &, bool, const FpxWorkspace &,
                uint64_t *, size_t, size_t &count)
{
    count = 0;
    return true;
}
} // namespace fpx_avx2
#endif

namespace {

// Carves the kernel buffers out of scratch.work, each on a 64-byte boundary.
FpxWorkspace Carve(FpxScratch &scratch, uint32_t width, uint32_t height)
{
    const size_t w = width;
    const size_t ps = FpxPaddedStride(width);
    const size_t sizes[] = {21 * w * 4, 5 * w * 4,  5 * w * 4,      2 * w * 2, (w + 8) * 4,
                            5 * w * 2,  5 * w * 4, w * height, 40 * ps * 4};
    size_t total = 64;
    for (size_t b : sizes) {
        total += (b + 63) / 64 * 64;
    }
    if (scratch.work.size() * 8 < total) {
        scratch.work.assign((total + 7) / 8, 0);
    }
    uint8_t *at = reinterpret_cast<uint8_t *>(scratch.work.data());
    at += (64 - reinterpret_cast<uintptr_t>(at) % 64) % 64;
    uint8_t *part[9];
    for (int i = 0; i < 9; i++) {
        part[i] = at;
        at += (sizes[i] + 63) / 64 * 64;
    }
    FpxWorkspace ws;
    ws.rows = reinterpret_cast<int32_t *>(part[0]);
    ws.scoreRows = reinterpret_cast<uint32_t *>(part[1]);
    ws.maxRows = reinterpret_cast<uint32_t *>(part[2]);
    ws.gradients = reinterpret_cast<int16_t *>(part[3]);
    ws.flags = part[4];
    ws.smoothRing16 = reinterpret_cast<uint16_t *>(part[5]);
    ws.smoothRing32 = reinterpret_cast<int32_t *>(part[6]);
    ws.smoothed = part[7];
    ws.paddedStride = static_cast<uint32_t>(ps);
    ws.padded = reinterpret_cast<uint32_t *>(part[8]);
    return ws;
}

// Stable sort of the keys by score (the high 32 bits), highest first: keys
// come in raster order, so equal scores stay in raster order, which is the
// order of the keys themselves (their low half is the inverted position).
void SortByScore(FpxScratch &scratch, size_t n)
{
    std::vector<uint64_t> &a = scratch.candidates;
    std::vector<uint64_t> &b = scratch.sorted;
    if (b.size() < a.size()) {
        b.resize(a.size());
    }
    constexpr int kBits = 11, kBins = 1 << kBits;
    scratch.histogram.assign(3 * kBins, 0);
    uint32_t *hist = scratch.histogram.data();
    for (size_t i = 0; i < n; i++) {
        const uint32_t d = ~static_cast<uint32_t>(a[i] >> 32);
        hist[d & (kBins - 1)]++;
        hist[kBins + ((d >> kBits) & (kBins - 1))]++;
        hist[2 * kBins + (d >> (2 * kBits))]++;
    }
    uint64_t *src = a.data(), *dst = b.data();
    for (int pass = 0; pass < 3; pass++) {
        uint32_t *h = hist + pass * kBins;
        if (h[(~static_cast<uint32_t>(src[0] >> 32) >> (pass * kBits)) & (kBins - 1)] == n) {
            continue;  // one digit value for all: the pass would not move anything
        }
        uint32_t sum = 0;
        for (int i = 0; i < kBins; i++) {
            const uint32_t c = h[i];
            h[i] = sum;
            sum += c;
        }
        for (size_t i = 0; i < n; i++) {
            const uint32_t d = (~static_cast<uint32_t>(src[i] >> 32) >> (pass * kBits)) & (kBins - 1);
            dst[h[d]++] = src[i];
        }
        std::swap(src, dst);
    }
    if (src != a.data()) {
        std::copy(src, src + n, a.data());
    }
}

} // namespace

void FpxSetForceReference(bool force) { gForceReference.store(force); }
bool FpxAvx2Available()
{
#if defined(__x86_64__)
    return __builtin_cpu_supports("avx2") != 0;
#else
    return false;
#endif
}

uint32_t FpxScore(int64_t mxx, int64_t myy, int64_t mxy) { return fpx_ref::ScoreOf(mxx, myy, mxy); }


bool FpxParamsValid(const FpxParams &p)
{
    for (int i = 0; i < 3; i++) {
        if (p.gradX[i] < 0 || p.gradY[i] < 0 || p.lpf[i] < 0 || p.gradX[i] > 255 || p.gradY[i] > 255 ||
            p.lpf[i] > 255) {
            return false;
        }
    }
    int64_t gx = p.gradX[0] + p.gradX[1] + p.gradX[2];
    int64_t gy = p.gradY[0] + p.gradY[1] + p.gradY[2];
    int64_t lw = fpx_ref::TapSum(p.lpf);
    if (gx == 0 || gy == 0 || lw == 0 || p.gradShift > 15) {
        return false;
    }
    if (p.zonesX == 0 || p.zonesY == 0 || p.zonesX > 16 || p.zonesY > 16) {
        return false;
    }
    int64_t g = (255 * std::max(gx, gy)) >> p.gradShift;
    // The windowed sums are kept in 32 bits.
    return g * g * lw * lw < (int64_t(1) << 31);
}

uint32_t FpxDetect(const uint8_t *img, uint32_t width, uint32_t height, uint32_t stride, const FpxParams &p,
                   FpxScratch &scratch, uint64_t *out, uint32_t capacity)
{
    if (img == nullptr || out == nullptr || capacity == 0 || width < 7 || height < 7 || stride < width ||
        width > 0xFFFF || height > 0xFFFF) {
        return 0;
    }
    const bool standard = p.gradX[0] == 1 && p.gradX[1] == 2 && p.gradX[2] == 1 && p.gradY[0] == 1 &&
                          p.gradY[1] == 2 && p.gradY[2] == 1 && p.gradShift == 0 && p.lpf[0] == 1 &&
                          p.lpf[1] == 4 && p.lpf[2] == 6;
    const FpxWorkspace ws = Carve(scratch, width, height);
    // Candidates of the previous frame size the buffer; a frame with more
    // grows it and scans again.
    std::vector<uint64_t> &cand = scratch.candidates;
    if (cand.size() < 4096) {
        cand.resize(4096);
    }
    size_t count = 0;
    const bool avx2 = UseAvx2();
    for (;;) {
        const bool fit = avx2 ? fpx_avx2::Run(img, width, height, stride, p, standard, ws, cand.data(), cand.size(), count)
                              : fpx_ref::Run(img, width, height, stride, p, standard, ws, cand.data(), cand.size(), count);
        if (fit) {
            break;
        }
        cand.resize(cand.size() * 2);
    }
    if (count == 0) {
        return 0;
    }
    SortByScore(scratch, count);

    return FpxSelect(cand.data(), count, width, height, p, scratch, out, capacity);
}

uint32_t FpxSelect(const uint64_t *keys, size_t count, uint32_t width, uint32_t height, const FpxParams &p,
                   FpxScratch &scratch, uint64_t *out, uint32_t capacity)
{
    const uint32_t zones = p.zonesX * p.zonesY;
    const uint32_t quota = std::max(1u, capacity / zones);
    scratch.zoneCount.assign(zones, 0);
    uint32_t zonesFull = 0;
    const int32_t r = static_cast<int32_t>(p.suppressRadius);
    // Cells of r + 1 pixels: a key within r lies in the 3 × 3 cells around.
    const uint32_t cell = p.suppressRadius + 1;
    const uint32_t gw = width / cell + 1, gh = height / cell + 1;
    const uint32_t lookupFor[5] = {width, height, cell, p.zonesX, p.zonesY};
    if (!std::equal(lookupFor, lookupFor + 5, scratch.lookupFor)) {
        auto fill = [](std::vector<uint16_t> &cells, std::vector<uint16_t> &zoneOf, uint32_t n, uint32_t size,
                       uint32_t parts) {
            cells.resize(n);
            zoneOf.resize(n);
            for (uint32_t i = 0; i < n; i++) {
                cells[i] = static_cast<uint16_t>(i / size);
                zoneOf[i] = static_cast<uint16_t>(static_cast<uint64_t>(i) * parts / n);
            }
        };
        fill(scratch.cellX, scratch.zoneX, width, cell, p.zonesX);
        fill(scratch.cellY, scratch.zoneY, height, cell, p.zonesY);
        std::copy(lookupFor, lookupFor + 5, scratch.lookupFor);
    }
    const uint16_t *cellX = scratch.cellX.data(), *cellY = scratch.cellY.data();
    const uint16_t *zoneX = scratch.zoneX.data(), *zoneY = scratch.zoneY.data();
    int32_t *grid = nullptr;
    int32_t *chain = nullptr;
    if (r > 0) {
        scratch.grid.assign(static_cast<size_t>(gw) * gh, -1);
        if (scratch.chain.size() < count) {
            scratch.chain.resize(count);
        }
        grid = scratch.grid.data();
        chain = scratch.chain.data();
    }
    uint32_t *zoneCount = scratch.zoneCount.data();
    uint32_t n = 0;
    for (size_t i = 0; i < count && n < capacity && zonesFull < zones; i++) {
        const uint64_t key = keys[i];
        const uint32_t pos = 0xFFFFFFFFu - static_cast<uint32_t>(key);
        const uint32_t x = pos & 0xFFFFu, y = pos >> 16;
        if (x >= width || y >= height) {
            continue;  // not a pixel of this frame: it has no cell and no zone
        }
        if (r > 0) {
            const uint32_t score = static_cast<uint32_t>(key >> 32);
            const uint32_t cx = cellX[x], cy = cellY[y];
            const uint32_t gx0 = cx > 0 ? cx - 1 : 0, gx1 = std::min(gw - 1, cx + 1);
            const uint32_t gy0 = cy > 0 ? cy - 1 : 0, gy1 = std::min(gh - 1, cy + 1);
            bool stronger = false;
            for (uint32_t gy = gy0; gy <= gy1 && !stronger; gy++) {
                for (uint32_t gx = gx0; gx <= gx1 && !stronger; gx++) {
                    for (int32_t q = grid[static_cast<size_t>(gy) * gw + gx]; q >= 0; q = chain[q]) {
                        const uint64_t other = keys[q];
                        const uint32_t op = 0xFFFFFFFFu - static_cast<uint32_t>(other);
                        const int32_t dx = static_cast<int32_t>(op & 0xFFFFu) - static_cast<int32_t>(x);
                        const int32_t dy = static_cast<int32_t>(op >> 16) - static_cast<int32_t>(y);
                        if (dx <= r && -dx <= r && dy <= r && -dy <= r && static_cast<uint32_t>(other >> 32) > score) {
                            stronger = true;
                            break;
                        }
                    }
                }
            }
            // Every key enters the cells, kept or not: whether a corner is
            // reported depends on its neighbourhood only, not on what was
            // taken before it.
            int32_t &head = grid[static_cast<size_t>(cy) * gw + cx];
            chain[i] = head;
            head = static_cast<int32_t>(i);
            if (stronger) {
                continue;
            }
        }
        const uint32_t z = zoneX[x] + zoneY[y] * p.zonesX;
        if (zoneCount[z] >= quota) {
            continue;
        }
        if (++zoneCount[z] == quota) {
            zonesFull++;
        }
        const uint32_t ox = std::min<uint32_t>(0xFFFFu, x + p.xOffset);
        out[n++] = static_cast<uint64_t>(ox) | (static_cast<uint64_t>(y) << 16) | (key & 0xFFFFFFFF00000000ull);
    }
    return n;
}

} // namespace eva
