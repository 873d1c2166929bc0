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

namespace eva {
namespace {

constexpr int kRing = 5;
constexpr int64_t kScoreKnee = int64_t(1) << 31;

inline int32_t TapSum(const int32_t t[3]) { return 2 * t[0] + 2 * t[1] + t[2]; }

struct Rows {
    uint32_t w;
    int32_t *prod[3];          // gx², gy², gx·gy of the current image row
    int32_t *h[3][kRing];      // horizontally windowed products, by image row
    int32_t *m[3];             // windowed tensor of the score row
    uint32_t *score[kRing];    // scores, by image row
    int16_t *gx;               // gradients of the current row (default taps)
    int16_t *gy;
    uint8_t *maybe;            // pixels of the score row that can pass the threshold
};

// Score from the tensor: det − (5/128)·trace², negative as 0, compressed
// above 2^31 so that strong corners keep their order within 32 bits.
inline uint32_t ScoreOf(int64_t mxx, int64_t myy, int64_t mxy)
{
    int64_t tr = mxx + myy;
    int64_t r = mxx * myy - mxy * mxy - ((5 * tr * tr) >> 7);
    if (r <= 0) {
        return 0;
    }
    if (r < kScoreKnee) {
        return static_cast<uint32_t>(r);
    }
    int64_t c = kScoreKnee + ((r - kScoreKnee) >> 8);
    return c > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<uint32_t>(c);
}

// Products of one image row y (1 <= y <= height - 2). The gradients fit in
// 16 bits (the tap checks bound them by 255 · 255 · 3 >> shift only for
// non-default taps, which take the 32-bit loop).
template <bool kStd>
void ProductRow(const uint8_t *img, uint32_t stride, uint32_t y, const FpxParams &p, Rows &r)
{
    const uint8_t *__restrict r0 = img + static_cast<size_t>(y - 1) * stride;
    const uint8_t *__restrict r1 = r0 + stride;
    const uint8_t *__restrict r2 = r1 + stride;
    int32_t *__restrict xx = r.prod[0];
    int32_t *__restrict yy = r.prod[1];
    int32_t *__restrict xy = r.prod[2];
    const uint32_t w = r.w;
    xx[0] = yy[0] = xy[0] = 0;
    xx[w - 1] = yy[w - 1] = xy[w - 1] = 0;
    if (kStd) {
        int16_t *__restrict gx = r.gx;
        int16_t *__restrict gy = r.gy;
        for (uint32_t x = 1; x + 1 < w; x++) {
            gx[x] = static_cast<int16_t>((r0[x + 1] - r0[x - 1]) + 2 * (r1[x + 1] - r1[x - 1]) + (r2[x + 1] - r2[x - 1]));
            gy[x] = static_cast<int16_t>((r2[x - 1] - r0[x - 1]) + 2 * (r2[x] - r0[x]) + (r2[x + 1] - r0[x + 1]));
        }
        for (uint32_t x = 1; x + 1 < w; x++) {
            xx[x] = gx[x] * gx[x];
            yy[x] = gy[x] * gy[x];
            xy[x] = gx[x] * gy[x];
        }
        return;
    }
    const int32_t gx0 = p.gradX[0], gx1 = p.gradX[1], gx2 = p.gradX[2];
    const int32_t gy0 = p.gradY[0], gy1 = p.gradY[1], gy2 = p.gradY[2];
    const int shift = static_cast<int>(p.gradShift);
    for (uint32_t x = 1; x + 1 < w; x++) {
        int32_t gx = gx0 * (r0[x + 1] - r0[x - 1]) + gx1 * (r1[x + 1] - r1[x - 1]) + gx2 * (r2[x + 1] - r2[x - 1]);
        int32_t gy = gy0 * (r2[x - 1] - r0[x - 1]) + gy1 * (r2[x] - r0[x]) + gy2 * (r2[x + 1] - r0[x + 1]);
        gx >>= shift;
        gy >>= shift;
        xx[x] = gx * gx;
        yy[x] = gy * gy;
        xy[x] = gx * gy;
    }
}

template <bool kStd>
void HorizontalRow(const int32_t *__restrict in, int32_t *__restrict out, uint32_t w, const FpxParams &p)
{
    const int32_t a = kStd ? 1 : p.lpf[0], b = kStd ? 4 : p.lpf[1], c = kStd ? 6 : p.lpf[2];
    out[0] = out[1] = out[w - 2] = out[w - 1] = 0;
    for (uint32_t x = 2; x + 2 < w; x++) {
        out[x] = a * (in[x - 2] + in[x + 2]) + b * (in[x - 1] + in[x + 1]) + c * in[x];
    }
}

template <bool kStd>
void VerticalRow(const int32_t *__restrict q0, const int32_t *__restrict q1, const int32_t *__restrict q2,
                 const int32_t *__restrict q3, const int32_t *__restrict q4, int32_t *__restrict out, uint32_t w,
                 const FpxParams &p, int normShift, int32_t normDiv)
{
    const int32_t a = kStd ? 1 : p.lpf[0], b = kStd ? 4 : p.lpf[1], c = kStd ? 6 : p.lpf[2];
    if (kStd || normDiv == 0) {
        const int sh = kStd ? 8 : normShift;
        for (uint32_t x = 0; x < w; x++) {
            out[x] = (a * (q0[x] + q4[x]) + b * (q1[x] + q3[x]) + c * q2[x]) >> sh;
        }
    } else {
        for (uint32_t x = 0; x < w; x++) {
            out[x] = (a * (q0[x] + q4[x]) + b * (q1[x] + q3[x]) + c * q2[x]) / normDiv;
        }
    }
}

// Score row yc from the windowed product rows yc-2 .. yc+2. Pixels whose
// trace cannot reach the threshold (det <= trace²/4) are left at 0: the
// threshold and the local-maximum test come out the same, for far less work.
template <bool kStd>
void ScoreRow(uint32_t yc, const FpxParams &p, int normShift, int32_t normDiv, int64_t traceMin, uint32_t threshold,
              Rows &r)
{
    const uint32_t w = r.w;
    for (int ch = 0; ch < 3; ch++) {
        int32_t *const *h = r.h[ch];
        VerticalRow<kStd>(h[(yc + 3) % kRing], h[(yc + 4) % kRing], h[yc % kRing], h[(yc + 1) % kRing],
                          h[(yc + 2) % kRing], r.m[ch], w, p, normShift, normDiv);
    }
    uint32_t *s = r.score[yc % kRing];
    const int32_t *mxx = r.m[0], *myy = r.m[1], *mxy = r.m[2];
    s[0] = s[1] = s[2] = 0;
    s[w - 3] = s[w - 2] = s[w - 1] = 0;
    // A single-precision estimate of the response (vectorised) says which
    // pixels can possibly exceed the threshold; only those get the exact
    // 64-bit score. The margin covers the rounding of the estimate (a few
    // units in 2^-24 of each term), so the result equals the exact test.
    uint8_t *__restrict maybe = r.maybe;
    const float thr = static_cast<float>(threshold);
    for (uint32_t x = 0; x < w; x++) {
        const float a = static_cast<float>(mxx[x]), b = static_cast<float>(myy[x]), c = static_cast<float>(mxy[x]);
        const float tr = a + b;
        const float ab = a * b, cc = c * c, t2 = tr * tr;
        const float est = ab - cc - t2 * (5.0f / 128.0f);
        const float margin = (ab + cc + t2) * 1e-6f + 2.0f;
        maybe[x] = est + margin > thr ? 1 : 0;
    }
    for (uint32_t x = 3; x + 3 < w; x++) {
        const int64_t tr = static_cast<int64_t>(mxx[x]) + myy[x];
        s[x] = (maybe[x] != 0 && tr > traceMin) ? ScoreOf(mxx[x], myy[x], mxy[x]) : 0u;
    }
}

// Corners of row yn: above the threshold and not below any score of the
// 5 × 5 neighbourhood (rows[k] is row yn + k - 2, null for a row without
// scores).
void TestRow(const uint32_t *const rows[5], uint32_t yn, uint32_t w, uint32_t threshold,
             std::vector<uint64_t> &candidates)
{
    const uint32_t *s = rows[2];
    for (uint32_t x = 3; x + 3 < w; x++) {
        const uint32_t v = s[x];
        if (v <= threshold) {
            continue;
        }
        bool isMax = true;
        for (int k = 0; k < 5 && isMax; k++) {
            const uint32_t *q = rows[k];
            if (q == nullptr) {
                continue;
            }
            isMax = q[x - 2] <= v && q[x - 1] <= v && q[x] <= v && q[x + 1] <= v && q[x + 2] <= v;
        }
        if (isMax) {
            const uint32_t pos = (yn << 16) | x;
            candidates.push_back((static_cast<uint64_t>(v) << 32) | (0xFFFFFFFFu - pos));
        }
    }
}

// The frame smoothed by the window a b c b a in both directions (edge pixels
// repeated), so that gradients are taken at the scale of the integration
// window: equalised frames carry strongly amplified noise in flat regions.
template <bool kStd>
void Smooth(const uint8_t *img, uint32_t width, uint32_t height, uint32_t stride, const FpxParams &p,
            FpxScratch &scratch)
{
    const int32_t a = kStd ? 1 : p.lpf[0], b = kStd ? 4 : p.lpf[1], c = kStd ? 6 : p.lpf[2];
    const int32_t sum = 2 * a + 2 * b + c;
    const int32_t weight = sum * sum;
    const uint32_t w = width;
    scratch.smoothRows.assign(static_cast<size_t>(w) * height, 0);
    scratch.smoothed.resize(static_cast<size_t>(w) * height);
    int32_t *hrow = scratch.smoothRows.data();
    for (uint32_t y = 0; y < height; y++) {
        const uint8_t *r = img + static_cast<size_t>(y) * stride;
        int32_t *o = hrow + static_cast<size_t>(y) * w;
        for (uint32_t x = 0; x < 2 && x < w; x++) {
            auto at = [&](int32_t i) { return r[std::min<int32_t>(static_cast<int32_t>(w) - 1, std::max(0, i))]; };
            const int32_t xi = static_cast<int32_t>(x);
            o[x] = a * (at(xi - 2) + at(xi + 2)) + b * (at(xi - 1) + at(xi + 1)) + c * r[x];
        }
        for (uint32_t x = 2; x + 2 < w; x++) {
            o[x] = a * (r[x - 2] + r[x + 2]) + b * (r[x - 1] + r[x + 1]) + c * r[x];
        }
        for (uint32_t x = std::max(2u, w - 2); x < w; x++) {
            auto at = [&](int32_t i) { return r[std::min<int32_t>(static_cast<int32_t>(w) - 1, std::max(0, i))]; };
            const int32_t xi = static_cast<int32_t>(x);
            o[x] = a * (at(xi - 2) + at(xi + 2)) + b * (at(xi - 1) + at(xi + 1)) + c * r[x];
        }
    }
    const int32_t last = static_cast<int32_t>(height) - 1;
    for (uint32_t y = 0; y < height; y++) {
        const int32_t yi = static_cast<int32_t>(y);
        const int32_t *q[5];
        for (int k = 0; k < 5; k++) {
            q[k] = hrow + static_cast<size_t>(std::min(last, std::max(0, yi + k - 2))) * w;
        }
        uint8_t *o = scratch.smoothed.data() + static_cast<size_t>(y) * w;
        for (uint32_t x = 0; x < w; x++) {
            const int32_t v = a * (q[0][x] + q[4][x]) + b * (q[1][x] + q[3][x]) + c * q[2][x];
            o[x] = static_cast<uint8_t>((v + weight / 2) / weight);
        }
    }
}

template <bool kStd>
void Scan(const uint8_t *img, uint32_t width, uint32_t height, uint32_t stride, const FpxParams &p,
          FpxScratch &scratch)
{
    const uint32_t w = width;
    scratch.rows.assign((3 + 3 * kRing + 3) * static_cast<size_t>(w), 0);
    scratch.scoreRows.assign(kRing * static_cast<size_t>(w), 0);
    Rows r{};
    r.w = w;
    int32_t *base = scratch.rows.data();
    for (int ch = 0; ch < 3; ch++) {
        r.prod[ch] = base + static_cast<size_t>(ch) * w;
        for (int k = 0; k < kRing; k++) {
            r.h[ch][k] = base + static_cast<size_t>(3 + ch * kRing + k) * w;
        }
        r.m[ch] = base + static_cast<size_t>(3 + 3 * kRing + ch) * w;
    }
    for (int k = 0; k < kRing; k++) {
        r.score[k] = scratch.scoreRows.data() + static_cast<size_t>(k) * w;
    }
    scratch.gradients.assign(2 * static_cast<size_t>(w), 0);
    r.gx = scratch.gradients.data();
    r.gy = r.gx + w;
    scratch.flags.assign(w, 0);
    r.maybe = scratch.flags.data();

    const int32_t weight = TapSum(p.lpf) * TapSum(p.lpf);
    int normShift = 0;
    int32_t normDiv = 0;
    if ((weight & (weight - 1)) == 0) {
        while ((1 << normShift) < weight) {
            normShift++;
        }
    } else {
        normDiv = weight;
    }
    // Largest trace t with t² <= 4·threshold.
    const int64_t four = 4 * static_cast<int64_t>(p.threshold);
    int64_t traceMin = static_cast<int64_t>(2.0 * std::sqrt(static_cast<double>(p.threshold)));
    while (traceMin > 0 && traceMin * traceMin > four) {
        traceMin--;
    }
    while ((traceMin + 1) * (traceMin + 1) <= four) {
        traceMin++;
    }

    auto windowRow = [&](uint32_t y) {
        ProductRow<kStd>(img, stride, y, p, r);
        for (int ch = 0; ch < 3; ch++) {
            HorizontalRow<kStd>(r.prod[ch], r.h[ch][y % kRing], w, p);
        }
    };

    scratch.candidates.clear();
    for (uint32_t y = 1; y <= 4; y++) {
        windowRow(y);
    }
    // Score rows are 3 .. last; the local-maximum test of row y - 2 follows
    // score row y, with rows outside 3 .. last counting as absent.
    const uint32_t last = height - 4;
    auto testRow = [&](uint32_t yn) {
        const uint32_t *rows[5];
        for (int k = 0; k < 5; k++) {
            const int64_t ry = static_cast<int64_t>(yn) + k - 2;
            rows[k] = (ry < 3 || ry > static_cast<int64_t>(last)) ? nullptr : r.score[ry % kRing];
        }
        TestRow(rows, yn, w, p.threshold, scratch.candidates);
    };
    for (uint32_t y = 3; y <= last; y++) {
        windowRow(y + 2);
        ScoreRow<kStd>(y, p, normShift, normDiv, traceMin, p.threshold, r);
        if (y >= 5) {
            testRow(y - 2);
        }
    }
    for (uint32_t yn = last >= 4 ? last - 1 : 3; yn <= last; yn++) {
        testRow(yn);
    }
}

} // namespace

uint32_t FpxScore(int64_t mxx, int64_t myy, int64_t mxy) { return ScoreOf(mxx, myy, mxy); }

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
    int64_t lw = TapSum(p.lpf);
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
    if (p.preSmooth) {
        if (standard) {
            Smooth<true>(img, width, height, stride, p, scratch);
        } else {
            Smooth<false>(img, width, height, stride, p, scratch);
        }
        img = scratch.smoothed.data();
        stride = width;
    }
    if (standard) {
        Scan<true>(img, width, height, stride, p, scratch);
    } else {
        Scan<false>(img, width, height, stride, p, scratch);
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
