// Harris-type corner detector, row by row in integer arithmetic.
//
// The frame is first smoothed by the window (when the robustness setting asks
// for it). Per pixel: x and y differences smoothed across by the gradient taps (a
// Sobel pair for {1, 2, 1}), shifted right by the gradient shift; the three
// products gx², gy², gx·gy summed over the separable window a b c b a in both
// directions and divided by the window weight; score from the determinant and
// trace of that tensor. A corner is a local maximum of the score over 5 × 5
// pixels that lies above the threshold; corners are then taken strongest first,
// at least minSpacing apart, with an equal share of the output for each zone.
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
void Run(const uint8_t *img, uint32_t width, uint32_t height, uint32_t stride, const FpxParams &p, bool standard,
         FpxScratch &scratch);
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
inline void Run(const uint8_t *, uint32_t, uint32_t, uint32_t, const FpxParams &, bool, FpxScratch &) {}
}
#endif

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
    if (UseAvx2()) {
        fpx_avx2::Run(img, width, height, stride, p, standard, scratch);
    } else {
        fpx_ref::Run(img, width, height, stride, p, standard, scratch);
    }

    std::vector<uint64_t> &cand = scratch.candidates;
    std::sort(cand.begin(), cand.end(), [](uint64_t a, uint64_t b) { return a > b; });

    const uint32_t zones = p.zonesX * p.zonesY;
    const uint32_t quota = std::max(1u, capacity / zones);
    scratch.zoneCount.assign(zones, 0);
    const uint32_t sp = p.minSpacing;
    uint32_t gw = 0, gh = 0;
    if (sp > 0) {
        gw = width / sp + 1;
        gh = height / sp + 1;
        scratch.grid.assign(static_cast<size_t>(gw) * gh, -1);
    }
    uint32_t n = 0;
    for (uint64_t key : cand) {
        if (n == capacity) {
            break;
        }
        uint32_t pos = 0xFFFFFFFFu - static_cast<uint32_t>(key);
        uint32_t x = pos & 0xFFFFu, y = pos >> 16;
        if (sp > 0) {
            uint32_t cx = x / sp, cy = y / sp;
            bool near = false;
            for (uint32_t gy = cy > 0 ? cy - 1 : 0; gy <= std::min(gh - 1, cy + 1) && !near; gy++) {
                for (uint32_t gx = cx > 0 ? cx - 1 : 0; gx <= std::min(gw - 1, cx + 1); gx++) {
                    int32_t q = scratch.grid[static_cast<size_t>(gy) * gw + gx];
                    if (q < 0) {
                        continue;
                    }
                    int32_t dx = static_cast<int32_t>(q & 0xFFFF) - static_cast<int32_t>(x);
                    int32_t dy = static_cast<int32_t>(q >> 16) - static_cast<int32_t>(y);
                    if (dx < static_cast<int32_t>(sp) && -dx < static_cast<int32_t>(sp) &&
                        dy < static_cast<int32_t>(sp) && -dy < static_cast<int32_t>(sp)) {
                        near = true;
                        break;
                    }
                }
            }
            if (near) {
                continue;
            }
        }
        uint32_t z = (x * p.zonesX / width) + (y * p.zonesY / height) * p.zonesX;
        if (scratch.zoneCount[z] >= quota) {
            continue;
        }
        scratch.zoneCount[z]++;
        if (sp > 0) {
            scratch.grid[static_cast<size_t>(y / sp) * gw + x / sp] = static_cast<int32_t>(pos);
        }
        uint32_t ox = std::min<uint32_t>(0xFFFFu, x + p.xOffset);
        out[n++] = static_cast<uint64_t>(ox) | (static_cast<uint64_t>(y) << 16) | (key & 0xFFFFFFFF00000000ull);
    }
    return n;
}

} // namespace eva
