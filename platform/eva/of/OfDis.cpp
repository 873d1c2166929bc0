#include "OfDis.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <new>

namespace qomod_eva_of {

// The eight-lane vectors below are wider than SSE2 registers; they never cross
// a non-inline call, so the ABI note GCC gives for them does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

// On x86-64 the two solving loops are built twice, for the baseline and for
// AVX2 (eight float lanes in one register), and the loader picks one by the
// CPU's features. The operations and their order are the same in both, so
// they give the same bytes. Clang refuses the eight-lane helpers across the
// two targets (an ABI check on the calls before inlining): it builds the
// baseline only.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define QOMOD_OF_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define QOMOD_OF_CLONES
#endif

namespace {

// Eight float lanes: one patch row. GCC/Clang vector extensions lower this to
// SSE2 on x86-64 and to NEON on aarch64. Every lane is computed in the same
// order of single-precision operations (no contraction into fused
// multiply-adds, see the build flags) and the lanes are summed in a fixed
// order, so both give the same bits.
typedef float v8f __attribute__((vector_size(32)));
typedef uint8_t v8u8 __attribute__((vector_size(8)));
typedef int16_t v8s16 __attribute__((vector_size(16)));
typedef int32_t v8s32 __attribute__((vector_size(32)));
typedef int16_t v16s16 __attribute__((vector_size(32)));

// Widening in integer lanes first keeps the conversion in vector registers
// (a direct byte-to-float conversion is done lane by lane).
inline v8f LoadU8(const uint8_t *p)
{
    v8u8 t;
    std::memcpy(&t, p, sizeof(t));
    v8s16 w = __builtin_convertvector(t, v8s16);
    return __builtin_convertvector(__builtin_convertvector(w, v8s32), v8f);
}

inline v8s16 LoadU8S16(const uint8_t *p)
{
    v8u8 t;
    std::memcpy(&t, p, sizeof(t));
    return __builtin_convertvector(t, v8s16);
}

inline v8f LoadS16(const int16_t *p)
{
    v8s16 t;
    std::memcpy(&t, p, sizeof(t));
    return __builtin_convertvector(__builtin_convertvector(t, v8s32), v8f);
}

inline float HSum(v8f a)
{
    return ((a[0] + a[4]) + (a[1] + a[5])) + ((a[2] + a[6]) + (a[3] + a[7]));
}

inline void Accumulate(float *dst, v8f add)
{
    v8f t;
    std::memcpy(&t, dst, sizeof(t));
    t += add;
    std::memcpy(dst, &t, sizeof(t));
}

// Lane-wise |a| and max(a, b) in integer mask form, which both instruction
// sets do in registers (a vector ?: on floats is split lane by lane).
inline v8f Abs(v8f a)
{
    v8s32 b;
    std::memcpy(&b, &a, sizeof(b));
    b &= 0x7fffffff;
    std::memcpy(&a, &b, sizeof(a));
    return a;
}

// Lane select on a comparison mask (all ones or all zeros per lane).
inline v8f Select(v8s32 m, v8f a, v8f b)
{
    v8s32 ai, bi;
    std::memcpy(&ai, &a, sizeof(ai));
    std::memcpy(&bi, &b, sizeof(bi));
    ai = (ai & m) | (bi & ~m);
    std::memcpy(&a, &ai, sizeof(a));
    return a;
}

// std::max(a, b) and std::min(a, b) lane by lane: the same operand is kept
// on a tie, as in the scalar form.
inline v8f MaxV(v8f a, v8f b)
{
    return Select(a < b, b, a);
}

inline v8f MinV(v8f a, v8f b)
{
    return Select(b < a, b, a);
}

// max(a, 1) without a lane select.
inline v8f MaxOne(v8f a)
{
    return (a + 1.0f + Abs(a - 1.0f)) * 0.5f;
}

// Flow in 1/16 pixel (|f| < 32768, see the clamp of the dense flow) to
// integers, halves rounded up: the offset makes every value positive so that
// the truncating conversion is a floor.
inline v8s32 ToSixteenths(v8f f)
{
    return __builtin_convertvector(f + 65536.5f, v8s32) - 65536;
}

struct PatchTemplate {
    v8f t[8];   // reference grey
    v8f gx[8];  // I[x+1] - I[x-1]
    v8f gy[8];
};

// One patch of a solving batch: template, normal equations and the state
// of its Gauss-Newton iterations.
struct BatchPatch {
    PatchTemplate pt;
    v8f d[2][8];  // differences of the current and of the best position
    int x0, y0;
    float sgx, sgy, Hxx, Hyy, Hxy, det;
    float u, v, bestU, bestV, bestSsd;
    int best, cur, it;
    bool flat;
};

constexpr int kBatch = 16;

inline v8f LoadF(const float *p)
{
    v8f t;
    std::memcpy(&t, p, sizeof(t));
    return t;
}

typedef float v4f __attribute__((vector_size(16)));

// HSum of four vectors at once: (HSum(a), HSum(b), HSum(c), HSum(d)), each
// formed by the same additions in the same order.
inline v4f HSum4(v8f a, v8f b, v8f c, v8f d)
{
    const v4f A = __builtin_shufflevector(a, a, 0, 1, 2, 3) + __builtin_shufflevector(a, a, 4, 5, 6, 7);
    const v4f B = __builtin_shufflevector(b, b, 0, 1, 2, 3) + __builtin_shufflevector(b, b, 4, 5, 6, 7);
    const v4f C = __builtin_shufflevector(c, c, 0, 1, 2, 3) + __builtin_shufflevector(c, c, 4, 5, 6, 7);
    const v4f D = __builtin_shufflevector(d, d, 0, 1, 2, 3) + __builtin_shufflevector(d, d, 4, 5, 6, 7);
    const v4f P = __builtin_shufflevector(A, B, 0, 2, 4, 6) + __builtin_shufflevector(A, B, 1, 3, 5, 7);
    const v4f Q = __builtin_shufflevector(C, D, 0, 2, 4, 6) + __builtin_shufflevector(C, D, 1, 3, 5, 7);
    return __builtin_shufflevector(P, Q, 0, 2, 4, 6) + __builtin_shufflevector(P, Q, 1, 3, 5, 7);
}

// d = I1(x + u) - I0(x) over N patches, in grey levels, row by row: the N
// chains of dependent additions are independent and overlap. The 9 x 9
// source window of patch p in the current image (as floats) starts at
// base[p]; (fx[p], fy[p]) is the sub-pixel part of its position. out[p] =
// (sum of d, sum of gx d, sum of gy d, sum of d d).
template <int N>
__attribute__((always_inline)) inline void EvalPatches(const float *const *base, int stride, const float *fx,
                                                       const float *fy, const PatchTemplate *const *pt,
                                                       v8f *const *dOut, v4f *out)
{
    v8f hPrev[N], sd[N], sx[N], sy[N], ss[N];
    const float *row[N];
    for (int p = 0; p < N; ++p) {
        row[p] = base[p];
        const v8f a = LoadF(row[p]);
        hPrev[p] = a + (LoadF(row[p] + 1) - a) * fx[p];
        sd[p] = v8f{0};
        sx[p] = v8f{0};
        sy[p] = v8f{0};
        ss[p] = v8f{0};
    }
    for (int r = 0; r < 8; ++r) {
        for (int p = 0; p < N; ++p) {
            row[p] += stride;
            const v8f a = LoadF(row[p]);
            const v8f hNext = a + (LoadF(row[p] + 1) - a) * fx[p];
            const v8f d = (hPrev[p] + (hNext - hPrev[p]) * fy[p]) - pt[p]->t[r];
            sd[p] += d;
            sx[p] += pt[p]->gx[r] * d;
            sy[p] += pt[p]->gy[r] * d;
            ss[p] += d * d;
            dOut[p][r] = d;
            hPrev[p] = hNext;
        }
    }
    for (int p = 0; p < N; ++p) {
        out[p] = HSum4(sd[p], sx[p], sy[p], ss[p]);
    }
}

// Splits a level position into its integer origin and fraction, keeping the
// 9 x 9 window inside the padded image. Written without branches: the
// position's sign and fraction change from patch to patch.
inline void Quantise(float p, int lo, int hi, int &ip, float &f)
{
    const float flo = static_cast<float>(lo), fhi = static_cast<float>(hi);
    p = p < flo ? flo : p;
    p = fhi < p ? fhi : p;
    int i = static_cast<int>(p);
    i -= p < static_cast<float>(i) ? 1 : 0;
    // p <= hi, so the origin is at most hi, with a fraction of zero there.
    ip = i;
    f = p - static_cast<float>(i);
}

// What one Gauss-Newton round of a level needs besides the patches.
struct StepContext {
    const float *i1;  // current image (floats), at the level's origin
    int stride;       // its row stride
    int lo, hiX, hiY; // bounds of the 9 x 9 window origins
    int iters;
};

// One Gauss-Newton round of N patches of a batch: the patches order[0 .. N)
// are evaluated at their positions; the best position seen is kept, and
// each patch that goes on takes its step and is written to order[kept++].
template <int N>
__attribute__((always_inline)) inline void StepPatches(const StepContext &c, BatchPatch *batch, const int *order,
                                                       int *next, int &kept)
{
    const float n = 64.0f;
    const float *base[N];
    float fx[N], fy[N];
    const PatchTemplate *pt[N];
    v8f *dOut[N];
    for (int p = 0; p < N; ++p) {
        BatchPatch &P = batch[order[p]];
        int ix, iy;
        Quantise(P.x0 + P.u, c.lo, c.hiX, ix, fx[p]);
        Quantise(P.y0 + P.v, c.lo, c.hiY, iy, fy[p]);
        base[p] = c.i1 + static_cast<std::ptrdiff_t>(iy) * c.stride + ix;
        pt[p] = &P.pt;
        dOut[p] = P.d[P.cur];
    }
    v4f e[N];
    EvalPatches<N>(base, c.stride, fx, fy, pt, dOut, e);
    for (int p = 0; p < N; ++p) {
        BatchPatch &P = batch[order[p]];
        const float esd = e[p][0], esx = e[p][1], esy = e[p][2], ess = e[p][3];
        // Patch mean removed: a brightness offset between the frames does not
        // move the patch.
        const float ssd = ess - esd * esd / n;
        const bool better = P.it == 0 || ssd < P.bestSsd;
        P.bestSsd = better ? ssd : P.bestSsd;
        P.bestU = better ? P.u : P.bestU;
        P.bestV = better ? P.v : P.bestV;
        P.best = better ? P.cur : P.best;
        P.cur ^= better ? 1 : 0;
        const bool done = P.flat || P.it == c.iters;
        const float bx = esx - esd * P.sgx / n;
        const float by = esy - esd * P.sgy / n;
        // Gradients are twice the derivative, hence the factor 2.
        const float du = 2.0f * (P.Hyy * bx - P.Hxy * by) / P.det;
        const float dv = 2.0f * (P.Hxx * by - P.Hxy * bx) / P.det;
        P.u = done ? P.u : P.u - du;
        P.v = done ? P.v : P.v - dv;
        // Below 1/100 pixel: one more evaluation scores the step.
        P.it = du * du + dv * dv < 4e-4f ? c.iters : P.it + 1;
        next[kept] = order[p];
        kept += done ? 0 : 1;
    }
}

inline float Sample(const float *img, int w, int h, float x, float y)
{
    x = std::min(std::max(x, 0.0f), static_cast<float>(w - 1));
    y = std::min(std::max(y, 0.0f), static_cast<float>(h - 1));
    int x0 = static_cast<int>(x);
    int y0 = static_cast<int>(y);
    int x1 = std::min(x0 + 1, w - 1);
    int y1 = std::min(y0 + 1, h - 1);
    float fx = x - x0;
    float fy = y - y0;
    float a = img[y0 * w + x0] + (img[y0 * w + x1] - img[y0 * w + x0]) * fx;
    float b = img[y1 * w + x0] + (img[y1 * w + x1] - img[y1 * w + x0]) * fx;
    return a + (b - a) * fy;
}

// One level row of flow (ru, rv; fw values) upsampled along x to width
// values (ou, ov): through the tables x0, x1, wx, or for doubling at the
// fixed weights 0.25 and 0.75.
__attribute__((always_inline)) inline void HorizontalRow(const float *ru, const float *rv, int fw, int width,
                                                         bool doubled, const int32_t *x0, const int32_t *x1,
                                                         const float *wx, float *ou, float *ov)
{
    if (doubled) {
        ou[0] = ru[0] + (ru[1] - ru[0]) * 0.0f;
        ov[0] = rv[0] + (rv[1] - rv[0]) * 0.0f;
        int i = 1;
        for (; i + 8 <= fw; i += 8) {
            const v8f a = LoadF(ru + i - 1), c = LoadF(rv + i - 1);
            const v8f du = LoadF(ru + i) - a, dv = LoadF(rv + i) - c;
            const v8f pu = a + du * 0.25f, qu = a + du * 0.75f;
            const v8f pv = c + dv * 0.25f, qv = c + dv * 0.75f;
            const v8f u0 = __builtin_shufflevector(pu, qu, 0, 8, 1, 9, 2, 10, 3, 11);
            const v8f u1 = __builtin_shufflevector(pu, qu, 4, 12, 5, 13, 6, 14, 7, 15);
            const v8f v0 = __builtin_shufflevector(pv, qv, 0, 8, 1, 9, 2, 10, 3, 11);
            const v8f v1 = __builtin_shufflevector(pv, qv, 4, 12, 5, 13, 6, 14, 7, 15);
            std::memcpy(ou + 2 * i - 1, &u0, sizeof(u0));
            std::memcpy(ou + 2 * i + 7, &u1, sizeof(u1));
            std::memcpy(ov + 2 * i - 1, &v0, sizeof(v0));
            std::memcpy(ov + 2 * i + 7, &v1, sizeof(v1));
        }
        for (; i < fw; ++i) {
            const float du = ru[i] - ru[i - 1], dv = rv[i] - rv[i - 1];
            ou[2 * i - 1] = ru[i - 1] + du * 0.25f;
            ov[2 * i - 1] = rv[i - 1] + dv * 0.25f;
            ou[2 * i] = ru[i - 1] + du * 0.75f;
            ov[2 * i] = rv[i - 1] + dv * 0.75f;
        }
        ou[width - 1] = ru[fw - 1] + (ru[fw - 1] - ru[fw - 1]) * 0.0f;
        ov[width - 1] = rv[fw - 1] + (rv[fw - 1] - rv[fw - 1]) * 0.0f;
        return;
    }
    for (int X = 0; X < width; ++X) {
        const float w = wx[X];
        const int a = x0[X], b = x1[X];
        ou[X] = ru[a] + (ru[b] - ru[a]) * w;
        ov[X] = rv[a] + (rv[b] - rv[a]) * w;
    }
}

inline float Median9(float *a)
{
    // Partial selection is enough for nine values.
    std::nth_element(a, a + 4, a + 9);
    return a[4];
}

template <typename T>
bool Resize(std::vector<T> &v, size_t n)
{
    try {
        v.assign(n, T());
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

} // namespace

bool DisFlow::Init(int width, int height)
{
    if (width < kPatch * 2 || height < kPatch * 2) {
        return false;
    }
    mWidth = width;
    mHeight = height;
    mFinest = 1;
    // Coarsest level: the last one still at least four patches wide and two
    // high, which covers motions of about a tenth of the image width.
    mCoarsest = mFinest;
    while (mCoarsest + 1 < kMaxLevels && (width >> (mCoarsest + 1)) >= 4 * kPatch &&
           (height >> (mCoarsest + 1)) >= 2 * kPatch) {
        ++mCoarsest;
    }

    size_t maxCells = 0;
    for (int k = 0; k <= mCoarsest; ++k) {
        Level &L = mLevels[k];
        L.w = width >> k;
        L.h = height >> k;
        L.padStride = L.w + 2 * kBorder;
        bool solved = k >= mFinest || k == 0;
        if (!Resize(L.i0, static_cast<size_t>(L.w) * L.h) ||
            !Resize(L.i1pad, static_cast<size_t>(L.padStride) * (L.h + 2 * kBorder))) {
            return false;
        }
        if (solved) {
            size_t n = static_cast<size_t>(L.w) * L.h;
            // The input-size patches write their flow straight to the
            // output: that level keeps no dense flow of its own.
            const size_t nFlow = k >= mFinest ? n : 0;
            // Pyramid levels keep the reference and its gradients as floats
            // (every patch reads them); the input size, where only the refined
            // patches read them, keeps the gradients as integers.
            const size_t nInt = k >= mFinest ? 0 : n;
            if (!Resize(L.gx, nInt) || !Resize(L.gy, nInt) || !Resize(L.i0f, nFlow) || !Resize(L.gxf, nFlow) ||
                !Resize(L.gyf, nFlow) || !Resize(L.u, nFlow) || !Resize(L.v, nFlow) || !Resize(L.i1f, L.i1pad.size())) {
                return false;
            }
            L.px.clear();
            L.py.clear();
            for (int x = 0; x < L.w - kPatch; x += kStride) {
                L.px.push_back(x);
            }
            L.px.push_back(L.w - kPatch);
            for (int y = 0; y < L.h - kPatch; y += kStride) {
                L.py.push_back(y);
            }
            L.py.push_back(L.h - kPatch);
            L.nx = static_cast<int>(L.px.size());
            L.ny = static_cast<int>(L.py.size());
            maxCells = std::max(maxCells, n);
        }
    }

    const Level &F = mLevels[mFinest];
    size_t nF = static_cast<size_t>(F.w) * F.h;
    const size_t grid0 = static_cast<size_t>(mLevels[0].nx) * mLevels[0].ny;
    if (!Resize(mMoving, nF) || !Resize(mActive, grid0) || !Resize(mSeedH, grid0) ||
        !Resize(mRowOr, static_cast<size_t>(F.w)) || !Resize(mGradCol0, static_cast<size_t>(height)) ||
        !Resize(mGradCol1, static_cast<size_t>(height))) {
        return false;
    }
    if (!Resize(mAccW, maxCells) || !Resize(mAccU, maxCells) ||
        !Resize(mAccV, maxCells) || !Resize(mAccUU, nF) || !Resize(mAccCnt, nF) || !Resize(mAccGood, nF) ||
        !Resize(mConfF, nF) || !Resize(mTmpU, nF) || !Resize(mTmpV, nF) ||
        !Resize(mRowU, 2 * static_cast<size_t>(width)) || !Resize(mRowV, 2 * static_cast<size_t>(width)) ||
        !Resize(mUpX0, width) || !Resize(mUpX1, width) || !Resize(mUpWx, width) || !Resize(mUpY0, height) ||
        !Resize(mUpY1, height) || !Resize(mUpWy, height)) {
        return false;
    }

    // Output pixel centres mapped onto the finest solved level.
    const float inv = 1.0f / static_cast<float>(1 << mFinest);
    auto table = [inv](int n, int nLevel, std::vector<int32_t> &i0, std::vector<int32_t> &i1, std::vector<float> &w) {
        for (int X = 0; X < n; ++X) {
            float c = (X + 0.5f) * inv - 0.5f;
            c = std::min(std::max(c, 0.0f), static_cast<float>(nLevel - 1));
            int a = static_cast<int>(c);
            i0[X] = a;
            i1[X] = std::min(a + 1, nLevel - 1);
            w[X] = c - a;
        }
    };
    table(width, F.w, mUpX0, mUpX1, mUpWx);
    table(height, F.h, mUpY0, mUpY1, mUpWy);

    return true;
}

void DisFlow::BuildLevel0(const uint8_t *ref, int refStride, const uint8_t *cur, int curStride)
{
    Level &L = mLevels[0];
    for (int y = 0; y < L.h; ++y) {
        std::memcpy(&L.i0[static_cast<size_t>(y) * L.w], ref + static_cast<size_t>(y) * refStride, L.w);
        std::memcpy(&L.i1pad[static_cast<size_t>(y + kBorder) * L.padStride + kBorder],
                    cur + static_cast<size_t>(y) * curStride, L.w);
    }
}

namespace {

// One row of 2 x 2 means, rounded: (a + b + c + d + 2) >> 2. A 16-bit lane
// holds a horizontal pair of source bytes (little-endian on both targets).
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "pairs of bytes read as 16-bit lanes");
void HalveRow(const uint8_t *s0, const uint8_t *s1, uint8_t *d, int n)
{
    typedef uint16_t v8u16 __attribute__((vector_size(16)));
    int x = 0;
    for (; x + 8 <= n; x += 8) {
        v8u16 a, b;
        std::memcpy(&a, s0 + 2 * x, sizeof(a));
        std::memcpy(&b, s1 + 2 * x, sizeof(b));
        const v8u16 sum = (a & 0xff) + (a >> 8) + (b & 0xff) + (b >> 8) + 2;
        const v8u8 r = __builtin_convertvector(sum >> 2, v8u8);
        std::memcpy(d + x, &r, sizeof(r));
    }
    for (; x < n; ++x) {
        d[x] = static_cast<uint8_t>((s0[2 * x] + s0[2 * x + 1] + s1[2 * x] + s1[2 * x + 1] + 2) >> 2);
    }
}

} // namespace

void DisFlow::Downsample(int k)
{
    const Level &S = mLevels[k - 1];
    Level &D = mLevels[k];
    for (int y = 0; y < D.h; ++y) {
        const uint8_t *a0 = &S.i0[static_cast<size_t>(2 * y) * S.w];
        const uint8_t *a1 = a0 + S.w;
        const uint8_t *b0 = &S.i1pad[static_cast<size_t>(2 * y + kBorder) * S.padStride + kBorder];
        const uint8_t *b1 = b0 + S.padStride;
        HalveRow(a0, a1, &D.i0[static_cast<size_t>(y) * D.w], D.w);
        HalveRow(b0, b1, &D.i1pad[static_cast<size_t>(y + kBorder) * D.padStride + kBorder], D.w);
    }
}

void DisFlow::PadCurrent(int k)
{
    Level &L = mLevels[k];
    uint8_t *img = L.i1pad.data();
    const int s = L.padStride;
    for (int y = kBorder; y < kBorder + L.h; ++y) {
        uint8_t *row = img + static_cast<size_t>(y) * s;
        std::memset(row, row[kBorder], kBorder);
        std::memset(row + kBorder + L.w, row[kBorder + L.w - 1], kBorder);
    }
    for (int y = 0; y < kBorder; ++y) {
        std::memcpy(img + static_cast<size_t>(y) * s, img + static_cast<size_t>(kBorder) * s, s);
        std::memcpy(img + static_cast<size_t>(kBorder + L.h + y) * s, img + static_cast<size_t>(kBorder + L.h - 1) * s,
                    s);
    }
    // The patch search reads the current image as floats: converted once
    // here instead of at every evaluation.
    const size_t n = L.i1pad.size();
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        v8f f = LoadU8(img + i);
        std::memcpy(&L.i1f[i], &f, sizeof(f));
    }
    for (; i < n; ++i) {
        L.i1f[i] = img[i];
    }
}

void DisFlow::Gradients(int k, int row0, int row1, const int32_t *col0, const int32_t *col1)
{
    Level &L = mLevels[k];
    const uint8_t *I = L.i0.data();
    const int w = L.w;
    row0 = std::max(row0, 0);
    row1 = std::min(row1, L.h);
    for (int y = row0; y < row1; ++y) {
        const int x0 = col0 != nullptr ? std::max(col0[y], 0) : 0;
        const int x1 = col1 != nullptr ? std::min(col1[y], w) : w;
        if (x0 >= x1) {
            continue;
        }
        const uint8_t *r = I + static_cast<size_t>(y) * w;
        const uint8_t *up = I + static_cast<size_t>(std::max(y - 1, 0)) * w;
        const uint8_t *dn = I + static_cast<size_t>(std::min(y + 1, L.h - 1)) * w;
        int16_t *gx = &L.gx[static_cast<size_t>(y) * w];
        int16_t *gy = &L.gy[static_cast<size_t>(y) * w];
        if (x0 == 0) {
            gx[0] = static_cast<int16_t>(2 * (r[1] - r[0]));
        }
        int x = std::max(x0, 1);
        const int inner = std::min(x1, w - 1);
        for (; x + 8 <= inner; x += 8) {
            const v8s16 d = LoadU8S16(r + x + 1) - LoadU8S16(r + x - 1);
            std::memcpy(gx + x, &d, sizeof(d));
        }
        for (; x < inner; ++x) {
            gx[x] = static_cast<int16_t>(r[x + 1] - r[x - 1]);
        }
        if (x1 == w) {
            gx[w - 1] = static_cast<int16_t>(2 * (r[w - 1] - r[w - 2]));
        }
        const int scale = (y == 0 || y == L.h - 1) ? 2 : 1;
        const v8s16 vscale = v8s16{0} + static_cast<int16_t>(scale);
        x = x0;
        for (; x + 8 <= x1; x += 8) {
            const v8s16 d = (LoadU8S16(dn + x) - LoadU8S16(up + x)) * vscale;
            std::memcpy(gy + x, &d, sizeof(d));
        }
        for (; x < x1; ++x) {
            gy[x] = static_cast<int16_t>(scale * (dn[x] - up[x]));
        }
    }
}

QOMOD_OF_CLONES void DisFlow::FloatGradients(int k)
{
    // The reference as floats, then the same differences as Gradients in
    // float arithmetic: on these small integers it is exact, so the values
    // are those of the integer gradients.
    Level &L = mLevels[k];
    const int w = L.w;
    const size_t n = static_cast<size_t>(w) * L.h;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const v8f f = LoadU8(&L.i0[i]);
        std::memcpy(&L.i0f[i], &f, sizeof(f));
    }
    for (; i < n; ++i) {
        L.i0f[i] = L.i0[i];
    }
    const float *I = L.i0f.data();
    for (int y = 0; y < L.h; ++y) {
        const float *r = I + static_cast<size_t>(y) * w;
        const float *up = I + static_cast<size_t>(std::max(y - 1, 0)) * w;
        const float *dn = I + static_cast<size_t>(std::min(y + 1, L.h - 1)) * w;
        float *gx = &L.gxf[static_cast<size_t>(y) * w];
        float *gy = &L.gyf[static_cast<size_t>(y) * w];
        gx[0] = 2.0f * (r[1] - r[0]);
        int x = 1;
        for (; x + 8 <= w - 1; x += 8) {
            const v8f d = LoadF(r + x + 1) - LoadF(r + x - 1);
            std::memcpy(gx + x, &d, sizeof(d));
        }
        for (; x < w - 1; ++x) {
            gx[x] = r[x + 1] - r[x - 1];
        }
        gx[w - 1] = 2.0f * (r[w - 1] - r[w - 2]);
        const float scale = (y == 0 || y == L.h - 1) ? 2.0f : 1.0f;
        x = 0;
        for (; x + 8 <= w; x += 8) {
            const v8f d = (LoadF(dn + x) - LoadF(up + x)) * scale;
            std::memcpy(gy + x, &d, sizeof(d));
        }
        for (; x < w; ++x) {
            gy[x] = (dn[x] - up[x]) * scale;
        }
    }
}

QOMOD_OF_CLONES void DisFlow::SolveLevel(int k, const DisFrameParams &params, bool last, const uint8_t *active)
{
    Level &L = mLevels[k];
    const bool coarsest = k == mCoarsest;
    const Level *C = coarsest ? nullptr : &mLevels[k + 1];
    const int iters = std::min(std::max(params.iterations, 1), 64);
    // The flatness threshold counts quarter grey levels per pixel (RMS
    // gradient): 4 marks patches below one grey level per pixel as flat.
    const float ftGrey = static_cast<float>(params.flatnessThresh) * 0.25f;
    const float flat2 = params.flatnessOverride ? -1.0f : ftGrey * ftGrey;
    const int lo = -kBorder;
    const int hiX = L.w + kBorder - kPatch - 1;
    const int hiY = L.h + kBorder - kPatch - 1;
    const float *i1 = L.i1f.data() + static_cast<size_t>(kBorder) * L.padStride + kBorder;
    const int ps = L.padStride;
    const float n = kPatch * kPatch;

    const size_t cells = static_cast<size_t>(L.w) * L.h;
    // The densification sums are all zero between solves: the pass that
    // reads them clears them (see below), so no level clears them first.
    // Flat patches carry little information of their own: they keep the flow
    // of the coarser level and count for an eighth in densification.
    const float flatFactor = 0.125f;

    // Patches are solved in batches of consecutive patches (grid order).
    // The Gauss-Newton steps of one patch form a long chain of dependent
    // operations with data-dependent exits; going round the batch one step
    // at a time puts the steps of different patches side by side, so they
    // overlap instead of waiting on each other. Each patch still sees exactly
    // its own sequence of operations, and densification runs afterwards in
    // grid order, so the sums are formed as in a patch-by-patch solve.
    const bool floatRef = !L.i0f.empty();
    BatchPatch batch[kBatch];
    int order[kBatch];
    const StepContext ctx{i1, ps, lo, hiX, hiY, iters};
    const int patches = L.nx * L.ny;
    for (int g = 0; g < patches;) {
        // Collects the next patches to solve, in grid order.
        int filled = 0;
        for (; g < patches && filled < kBatch; ++g) {
            if (active != nullptr && active[g] == 0) {
                continue;
            }
            const int x0 = L.px[g % L.nx];
            const int y0 = L.py[g / L.nx];
            BatchPatch &P = batch[filled++];
            PatchTemplate &pt = P.pt;
            v8f vgx = {0}, vgy = {0}, vxx = {0}, vyy = {0}, vxy = {0};
            for (int r = 0; r < kPatch; ++r) {
                size_t o = static_cast<size_t>(y0 + r) * L.w + x0;
                if (floatRef) {
                    pt.t[r] = LoadF(&L.i0f[o]);
                    pt.gx[r] = LoadF(&L.gxf[o]);
                    pt.gy[r] = LoadF(&L.gyf[o]);
                } else {
                    pt.t[r] = LoadU8(&L.i0[o]);
                    pt.gx[r] = LoadS16(&L.gx[o]);
                    pt.gy[r] = LoadS16(&L.gy[o]);
                }
                vgx += pt.gx[r];
                vgy += pt.gy[r];
                vxx += pt.gx[r] * pt.gx[r];
                vyy += pt.gy[r] * pt.gy[r];
                vxy += pt.gx[r] * pt.gy[r];
            }
            const v4f sums = HSum4(vgx, vgy, vxx, vyy);
            const float sgx = sums[0], sgy = sums[1];
            const float Hxx = sums[2] - sgx * sgx / n;
            const float Hyy = sums[3] - sgy * sgy / n;
            const float Hxy = HSum(vxy) - sgx * sgy / n;
            const float det = Hxx * Hyy - Hxy * Hxy;
            // Gradients are twice the derivative: the mean squared gradient
            // magnitude is (Hxx + Hyy) / (4 n).
            const bool flat = (Hxx + Hyy) / (4.0f * n) < flat2 || det <= 1e-4f * (Hxx + Hyy) * (Hxx + Hyy);
            float u = 0.0f, v = 0.0f;
            if (!coarsest) {
                float cx = x0 * 0.5f + 1.5f;
                float cy = y0 * 0.5f + 1.5f;
                u = 2.0f * Sample(C->u.data(), C->w, C->h, cx, cy);
                v = 2.0f * Sample(C->v.data(), C->w, C->h, cx, cy);
            }
            P.x0 = x0;
            P.y0 = y0;
            P.sgx = sgx;
            P.sgy = sgy;
            P.Hxx = Hxx;
            P.Hyy = Hyy;
            P.Hxy = Hxy;
            // A flat patch takes no step: its divisor only has to be harmless.
            P.det = flat ? 1.0f : det;
            P.flat = flat;
            // Gauss-Newton from the coarser level's flow; the best position
            // seen wins, and its per-pixel differences are kept for
            // densification.
            P.u = u;
            P.v = v;
            P.bestU = u;
            P.bestV = v;
            P.bestSsd = 0.0f;
            P.best = 0;
            P.cur = 0;
            P.it = 0;
        }

        // Two patches at a time; the patches that go on are gathered in
        // front of the list, in place (a round writes no slot it has yet
        // to read).
        int live = filled;
        for (int q = 0; q < filled; ++q) {
            order[q] = q;
        }
        while (live > 0) {
            int kept = 0;
            int q = 0;
            for (; q + 2 <= live; q += 2) {
                StepPatches<2>(ctx, batch, order + q, order, kept);
            }
            if (q < live) {
                StepPatches<1>(ctx, batch, order + q, order, kept);
            }
            live = kept;
        }

        // Densification: each pixel takes the mean of the flows of the
        // patches covering it, weighted by 1 / max(1, |d|).
        const v8f one = v8f{0} + 1.0f;
        for (int b = 0; b < filled; ++b) {
            const BatchPatch &P = batch[b];
            const float scale = P.flat ? flatFactor : 1.0f;
            const v8f good = v8f{0} + (P.flat ? 0.0f : 1.0f);
            const float uu = P.bestU * P.bestU + P.bestV * P.bestV;
            const v8f *d = P.d[P.best];
            for (int r = 0; r < kPatch; ++r) {
                size_t o = static_cast<size_t>(P.y0 + r) * L.w + P.x0;
                v8f w = scale / MaxOne(Abs(d[r]));
                Accumulate(&mAccW[o], w);
                Accumulate(&mAccU[o], w * P.bestU);
                Accumulate(&mAccV[o], w * P.bestV);
                if (last) {
                    Accumulate(&mAccUU[o], w * uu);
                    Accumulate(&mAccCnt[o], one);
                    Accumulate(&mAccGood[o], good);
                }
            }
        }
    }
    if (active != nullptr) {
        // The input-size flow goes straight to the output (WriteRefined).
        return;
    }
    // Bounded so that the output in 1/16 pixel stays inside int16.
    const float maxFlow = 32000.0f / (16.0f * static_cast<float>(1 << k));
    {
        const v8f hi = v8f{0} + maxFlow, lo = v8f{0} - maxFlow, zero = {0}, one = zero + 1.0f;
        // The weights are read once more by the confidence of the last level,
        // which clears them then.
        const bool clearW = !last;
        size_t o = 0;
        for (; o + 8 <= cells; o += 8) {
            const v8f w = LoadF(&mAccW[o]);
            const v8s32 solved = w > 0.0f;
            // Unsolved lanes divide by one and are then cleared.
            const v8f ws = Select(solved, w, one);
            const v8f u = Select(solved, LoadF(&mAccU[o]) / ws, zero);
            const v8f v = Select(solved, LoadF(&mAccV[o]) / ws, zero);
            const v8f cu = MinV(MaxV(u, lo), hi), cv = MinV(MaxV(v, lo), hi);
            std::memcpy(&L.u[o], &cu, sizeof(cu));
            std::memcpy(&L.v[o], &cv, sizeof(cv));
            std::memcpy(&mAccU[o], &zero, sizeof(zero));
            std::memcpy(&mAccV[o], &zero, sizeof(zero));
            if (clearW) {
                std::memcpy(&mAccW[o], &zero, sizeof(zero));
            }
        }
        for (; o < cells; ++o) {
            float w = mAccW[o];
            float u = w > 0.0f ? mAccU[o] / w : 0.0f;
            float v = w > 0.0f ? mAccV[o] / w : 0.0f;
            L.u[o] = std::min(std::max(u, -maxFlow), maxFlow);
            L.v[o] = std::min(std::max(v, -maxFlow), maxFlow);
            mAccU[o] = 0.0f;
            mAccV[o] = 0.0f;
            if (clearW) {
                mAccW[o] = 0.0f;
            }
        }
    }

    if (!last) {
        return;
    }

    // Confidence at this level, from four terms in [0, 255].
    const int wsum = params.confWeight[0] + params.confWeight[1] + params.confWeight[2] + params.confWeight[3];
    // Texture term: half confidence at a gradient of four times the flatness
    // threshold (gradients are twice the derivative).
    const float ft = static_cast<float>(std::max(params.flatnessThresh, 1));
    const float tex2 = 4.0f * ft * ft;
    size_t o0 = 0;
    if (wsum <= 0) {
        std::fill(mConfF.begin(), mConfF.begin() + cells, 0);
        std::fill(mAccW.begin(), mAccW.begin() + cells, 0.0f);
        std::fill(mAccUU.begin(), mAccUU.begin() + cells, 0.0f);
        std::fill(mAccCnt.begin(), mAccCnt.begin() + cells, 0.0f);
        std::fill(mAccGood.begin(), mAccGood.begin() + cells, 0.0f);
        o0 = cells;
    } else {
        // Eight pixels at a time, each term in the scalar order below.
        const v8f zero = {0}, one = zero + 1.0f;
        const v8f cw0 = zero + static_cast<float>(params.confWeight[0]);
        const v8f cw1 = zero + static_cast<float>(params.confWeight[1]);
        const v8f cw2 = zero + static_cast<float>(params.confWeight[2]);
        const v8f cw3 = zero + static_cast<float>(params.confWeight[3]);
        const v8f fw = zero + static_cast<float>(wsum);
        for (; o0 + 8 <= cells; o0 += 8) {
            const size_t o = o0;
            const v8f w = LoadF(&mAccW[o]);
            const v8f cnt = LoadF(&mAccCnt[o]);
            const v8s32 valid = (w > 0.0f) & (cnt > 0.0f);
            // Lanes without a patch compute on ones and are cleared at the end.
            const v8f ws = Select(valid, w, one), cs = Select(valid, cnt, one);
            const v8f good = LoadF(&mAccGood[o]);
            const v8f resid = MaxV(one, cs / ws * Select(good > 0.0f, one, zero + flatFactor));
            const v8f cPhoto = (zero + 255.0f * 8.0f) / (7.0f + resid);
            const v8f gx = LoadF(&L.gxf[o]), gy = LoadF(&L.gyf[o]);
            const v8f g2 = gx * gx + gy * gy;
            const v8f cTex = 255.0f * g2 / (g2 + tex2);
            const v8f mu = LoadF(&L.u[o]), mv = LoadF(&L.v[o]);
            const v8f var = MaxV(zero, LoadF(&mAccUU[o]) / ws - (mu * mu + mv * mv));
            const v8f cAgree = (zero + 255.0f) / (1.0f + 16.0f * var);
            const v8f cRefined = 255.0f * good / cs;
            v8f c = (cw0 * cPhoto + cw1 * cTex + cw2 * cAgree + cw3 * cRefined) / fw;
            c = Select(valid, MinV(MaxV(c, zero), zero + 255.0f), zero);
            // 0 .. 255: narrowed through 16-bit lanes, which stays in vector
            // registers.
            const v8s32 q = __builtin_convertvector(c, v8s32);
            const v8u8 b = __builtin_convertvector(__builtin_convertvector(q, v8s16), v8u8);
            std::memcpy(&mConfF[o], &b, sizeof(b));
            std::memcpy(&mAccW[o], &zero, sizeof(zero));
            std::memcpy(&mAccUU[o], &zero, sizeof(zero));
            std::memcpy(&mAccCnt[o], &zero, sizeof(zero));
            std::memcpy(&mAccGood[o], &zero, sizeof(zero));
        }
    }
    for (size_t o = o0; o < cells; ++o) {
        const float w = mAccW[o];
        const float cnt = mAccCnt[o];
        const float good = mAccGood[o];
        const float uuSum = mAccUU[o];
        mAccW[o] = 0.0f;
        mAccUU[o] = 0.0f;
        mAccCnt[o] = 0.0f;
        mAccGood[o] = 0.0f;
        if (w <= 0.0f || cnt <= 0.0f || wsum <= 0) {
            mConfF[o] = 0;
            continue;
        }
        // Harmonic mean of max(1, |d|) of the non-flat covering patches;
        // flat patches were down-weighted, so undo that in the estimate.
        const float resid = std::max(1.0f, cnt / w * ((good > 0.0f) ? 1.0f : flatFactor));
        const float cPhoto = 255.0f * 8.0f / (7.0f + resid);
        const float g2 = L.gxf[o] * L.gxf[o] + L.gyf[o] * L.gyf[o];
        const float cTex = 255.0f * g2 / (g2 + tex2);
        const float mu = L.u[o], mv = L.v[o];
        const float var = std::max(0.0f, uuSum / w - (mu * mu + mv * mv));
        const float cAgree = 255.0f / (1.0f + 16.0f * var);
        const float cRefined = 255.0f * good / cnt;
        float c = (params.confWeight[0] * cPhoto + params.confWeight[1] * cTex + params.confWeight[2] * cAgree +
                   params.confWeight[3] * cRefined) /
                  static_cast<float>(wsum);
        mConfF[o] = static_cast<uint8_t>(std::min(std::max(c, 0.0f), 255.0f));
    }
}

QOMOD_OF_CLONES void DisFlow::Upsample(const DisFrameParams &params, int16_t *flow, int flowStride, uint8_t *conf,
                                       int confStride)
{
    Level &F = mLevels[mFinest];
    const size_t cells = static_cast<size_t>(F.w) * F.h;
    float *U = F.u.data();
    float *V = F.v.data();

    if (params.medianFilter) {
        float a[9], b[9];
        for (int y = 0; y < F.h; ++y) {
            for (int x = 0; x < F.w; ++x) {
                int n = 0;
                for (int dy = -1; dy <= 1; ++dy) {
                    int yy = std::min(std::max(y + dy, 0), F.h - 1);
                    for (int dx = -1; dx <= 1; ++dx) {
                        int xx = std::min(std::max(x + dx, 0), F.w - 1);
                        a[n] = U[yy * F.w + xx];
                        b[n] = V[yy * F.w + xx];
                        ++n;
                    }
                }
                mTmpU[y * F.w + x] = Median9(a);
                mTmpV[y * F.w + x] = Median9(b);
            }
        }
        std::copy(mTmpU.begin(), mTmpU.begin() + cells, U);
        std::copy(mTmpV.begin(), mTmpV.begin() + cells, V);
    }

    if (params.holeFill) {
        const int th = params.holeFillThresh;
        for (int y = 0; y < F.h; ++y) {
            for (int x = 0; x < F.w; ++x) {
                const int o = y * F.w + x;
                mTmpU[o] = U[o];
                mTmpV[o] = V[o];
                if (mConfF[o] >= th) {
                    continue;
                }
                float sw = 0.0f, su = 0.0f, sv = 0.0f;
                for (int dy = -1; dy <= 1; ++dy) {
                    int yy = y + dy;
                    for (int dx = -1; dx <= 1; ++dx) {
                        int xx = x + dx;
                        if (yy < 0 || yy >= F.h || xx < 0 || xx >= F.w) {
                            continue;
                        }
                        int q = yy * F.w + xx;
                        if (mConfF[q] >= th) {
                            sw += mConfF[q];
                            su += mConfF[q] * U[q];
                            sv += mConfF[q] * V[q];
                        }
                    }
                }
                if (sw > 0.0f) {
                    mTmpU[o] = su / sw;
                    mTmpV[o] = sv / sw;
                }
            }
        }
        std::copy(mTmpU.begin(), mTmpU.begin() + cells, U);
        std::copy(mTmpV.begin(), mTmpV.begin() + cells, V);
    }

    // Separable bilinear upsampling; level pixels to 1/16 pixel of the input.
    const float toSixteenths = 16.0f * static_cast<float>(1 << mFinest);
    // Twice the level's width: the weights of the table are 0.25 and 0.75 in
    // turn (0 at both ends), so the same sums go without its indirection.
    const bool doubled = mFinest == 1 && mWidth == 2 * F.w && F.w >= 2;
    // Each output row blends two horizontally upsampled level rows; those
    // are made when first needed and kept in two slots (rows come in
    // order), so they stay in L1 between the output rows that use them.
    float *slotU[2] = {mRowU.data(), mRowU.data() + mWidth};
    float *slotV[2] = {mRowV.data(), mRowV.data() + mWidth};
    int slotRow[2] = {-1, -1};
    int older = 0;
    const float *rowU[2], *rowV[2];
    for (int Y = 0; Y < mHeight; ++Y) {
        const float w = mUpWy[Y] * toSixteenths;
        const float w0 = toSixteenths - w;
        const int need[2] = {mUpY0[Y], mUpY1[Y]};
        for (int t = 0; t < 2; ++t) {
            int slot = slotRow[0] == need[t] ? 0 : slotRow[1] == need[t] ? 1 : -1;
            if (slot < 0) {
                // Rows are needed in order: the slot to fill is the older
                // one, unless it holds the other row this output row needs.
                slot = (t == 1 && slotRow[older] == need[0]) ? older ^ 1 : older;
                HorizontalRow(U + static_cast<size_t>(need[t]) * F.w, V + static_cast<size_t>(need[t]) * F.w, F.w,
                              mWidth, doubled, mUpX0.data(), mUpX1.data(), mUpWx.data(), slotU[slot], slotV[slot]);
                slotRow[slot] = need[t];
                older = slot ^ 1;
            }
            rowU[t] = slotU[slot];
            rowV[t] = slotV[slot];
        }
        const float *u0 = rowU[0], *u1 = rowU[1];
        const float *v0 = rowV[0], *v1 = rowV[1];
        int16_t *out = flow + static_cast<size_t>(Y) * flowStride * 2;
        int X = 0;
        for (; X + 8 <= mWidth; X += 8) {
            v8f a, b, c, d;
            std::memcpy(&a, u0 + X, sizeof(a));
            std::memcpy(&b, u1 + X, sizeof(b));
            std::memcpy(&c, v0 + X, sizeof(c));
            std::memcpy(&d, v1 + X, sizeof(d));
            v8s32 qu = ToSixteenths(a * w0 + b * w);
            v8s32 qv = ToSixteenths(c * w0 + d * w);
            const v8s16 su = __builtin_convertvector(qu, v8s16);
            const v8s16 sv = __builtin_convertvector(qv, v8s16);
            const v16s16 xy = __builtin_shufflevector(su, sv, 0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15);
            std::memcpy(out + 2 * X, &xy, sizeof(xy));
        }
        for (; X < mWidth; ++X) {
            v8f a = v8f{0} + (u0[X] * w0 + u1[X] * w);
            v8f c = v8f{0} + (v0[X] * w0 + v1[X] * w);
            out[2 * X] = static_cast<int16_t>(ToSixteenths(a)[0]);
            out[2 * X + 1] = static_cast<int16_t>(ToSixteenths(c)[0]);
        }
    }

    if (conf != nullptr) {
        for (int Y = 0; Y < mHeight; ++Y) {
            const int yy = std::min(Y >> mFinest, F.h - 1);
            const uint8_t *src = &mConfF[static_cast<size_t>(yy) * F.w];
            uint8_t *dst = conf + static_cast<size_t>(Y) * confStride;
            const int inside = std::min(mWidth, F.w << mFinest);
            int X = 0;
            if (mFinest == 1) {
                // Each confidence byte twice.
                typedef uint8_t v16u8 __attribute__((vector_size(16)));
                for (; X + 16 <= inside; X += 16) {
                    v8u8 b;
                    std::memcpy(&b, src + (X >> 1), sizeof(b));
                    const v16u8 twice = __builtin_shufflevector(b, b, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7);
                    std::memcpy(dst + X, &twice, sizeof(twice));
                }
                for (; X + 2 <= inside; X += 2) {
                    const uint16_t twice = static_cast<uint16_t>(src[X >> 1] * 0x0101u);
                    std::memcpy(dst + X, &twice, sizeof(twice));
                }
            }
            for (; X < inside; ++X) {
                dst[X] = src[X >> mFinest];
            }
            for (int X = inside; X < mWidth; ++X) {
                dst[X] = src[F.w - 1];
            }
        }
    }
}

void DisFlow::Compute(const uint8_t *ref, int refStride, const uint8_t *cur, int curStride,
                      const DisFrameParams &params, int16_t *flow, int flowStride, uint8_t *conf, int confStride)
{
    BuildLevel0(ref, refStride, cur, curStride);
    for (int k = 1; k <= mCoarsest; ++k) {
        Downsample(k);
    }
    for (int k = mFinest; k <= mCoarsest; ++k) {
        PadCurrent(k);
        FloatGradients(k);
    }
    for (int k = mCoarsest; k >= mFinest; --k) {
        SolveLevel(k, params, k == mFinest);
    }
    Upsample(params, flow, flowStride, conf, confStride);
    if (mFinest > 0 && SelectRefinePatches()) {
        PadCurrent(0);
        // The refined patches read the reference gradients under them only.
        Gradients(0, mRefineRow0, mRefineRow1, mGradCol0.data(), mGradCol1.data());
        SolveLevel(0, params, false, mActive.data());
        WriteRefined(flow, flowStride);
    }
}

QOMOD_OF_CLONES bool DisFlow::SelectRefinePatches()
{
    const Level &F = mLevels[mFinest];
    const Level &L = mLevels[0];
    const int sh = mFinest;
    // Finest-level flow in input pixels, squared, against the threshold.
    const float scale = static_cast<float>(1 << sh);
    const float th2 = kRefineFlow * kRefineFlow / (scale * scale);
    const size_t nF = static_cast<size_t>(F.w) * F.h;
    uint8_t any = 0;
    size_t o0 = 0;
    {
        v8s32 anyV = {0};
        for (; o0 + 8 <= nF; o0 += 8) {
            const v8f u = LoadF(&F.u[o0]), v = LoadF(&F.v[o0]);
            const v8s32 m = (u * u + v * v) >= th2;
            anyV |= m;
            const v8u8 b = __builtin_convertvector(__builtin_convertvector(m & 1, v8s16), v8u8);
            std::memcpy(&mMoving[o0], &b, sizeof(b));
        }
        uint64_t lanes[4];
        std::memcpy(lanes, &anyV, sizeof(lanes));
        any = (lanes[0] | lanes[1] | lanes[2] | lanes[3]) != 0 ? 1 : 0;
    }
    for (size_t o = o0; o < nF; ++o) {
        const float u = F.u[o], v = F.v[o];
        const uint8_t m = (u * u + v * v) >= th2 ? 1 : 0;
        mMoving[o] = m;
        any |= m;
    }
    if (any == 0) {
        return false;
    }
    // A patch is a seed when its footprint on the finest level holds a
    // moving pixel; every patch within kRefineReach grid steps of a seed is
    // solved, so that the pixels of the moving area get all their covering
    // patches and the area's border is settled by patches at full resolution.
    // Seeds come from the OR of the footprint's rows; the reach is a
    // separable dilation of the seed grid.
    static_assert(kRefineReach == 1, "the dilation below spans one grid step");
    const int nx = L.nx, ny = L.ny;
    uint8_t *rowOr = mRowOr.data();
    for (int j = 0; j < ny; ++j) {
        const int fy0 = L.py[j] >> sh;
        const int fy1 = std::min((L.py[j] + kPatch - 1) >> sh, F.h - 1);
        std::memcpy(rowOr, &mMoving[static_cast<size_t>(fy0) * F.w], static_cast<size_t>(F.w));
        for (int y = fy0 + 1; y <= fy1; ++y) {
            const uint8_t *m = &mMoving[static_cast<size_t>(y) * F.w];
            int x = 0;
            for (; x + 16 <= F.w; x += 16) {
                typedef uint8_t v16u8 __attribute__((vector_size(16)));
                v16u8 a, b;
                std::memcpy(&a, rowOr + x, sizeof(a));
                std::memcpy(&b, m + x, sizeof(b));
                a |= b;
                std::memcpy(rowOr + x, &a, sizeof(a));
            }
            for (; x < F.w; ++x) {
                rowOr[x] |= m[x];
            }
        }
        uint8_t *seed = &mSeedH[static_cast<size_t>(j) * nx];
        for (int i = 0; i < nx; ++i) {
            const int fx0 = L.px[i] >> sh;
            const int fx1 = std::min((L.px[i] + kPatch - 1) >> sh, F.w - 1);
            uint8_t acc = 0;
            if (fx1 - fx0 == 3) {
                // The usual footprint, four finest-level pixels wide.
                uint32_t w4;
                std::memcpy(&w4, rowOr + fx0, sizeof(w4));
                acc = w4 != 0 ? 1 : 0;
            } else {
                for (int x = fx0; x <= fx1; ++x) {
                    acc |= rowOr[x];
                }
            }
            seed[i] = acc;
        }
        // Horizontal reach, in place: each seed also marks its neighbours.
        uint8_t prev = 0;
        for (int i = 0; i < nx; ++i) {
            const uint8_t here = seed[i];
            const uint8_t next = i + 1 < nx ? seed[i + 1] : 0;
            seed[i] = static_cast<uint8_t>(prev | here | next);
            prev = here;
        }
    }
    int rowJ0 = ny, rowJ1 = -1;
    size_t count = 0;
    for (int j = 0; j < ny; ++j) {
        const uint8_t *up = &mSeedH[static_cast<size_t>(std::max(j - 1, 0)) * nx];
        const uint8_t *mid = &mSeedH[static_cast<size_t>(j) * nx];
        const uint8_t *dn = &mSeedH[static_cast<size_t>(std::min(j + 1, ny - 1)) * nx];
        uint8_t *act = &mActive[static_cast<size_t>(j) * nx];
        unsigned rowCount = 0;
        for (int i = 0; i < nx; ++i) {
            act[i] = static_cast<uint8_t>(up[i] | mid[i] | dn[i]);
            rowCount += act[i];
        }
        if (rowCount != 0) {
            rowJ0 = std::min(rowJ0, j);
            rowJ1 = j;
        }
        count += rowCount;
    }
    // The refinement is for objects moving over a still background. When
    // most of the frame moves (the registration failed, or the scene itself
    // moves), the half-size flow is kept: refining it all would cost a full
    // level, about three times the whole pyramid.
    if (count == 0 || count * kRefineShareDen > mActive.size() * kRefineShareNum) {
        return false;
    }
    mRefineRow0 = L.py[rowJ0];
    mRefineRow1 = L.py[rowJ1] + kPatch;
    // Columns of each input row under a refined patch.
    std::fill(mGradCol0.begin(), mGradCol0.end(), L.w);
    std::fill(mGradCol1.begin(), mGradCol1.end(), 0);
    for (int j = rowJ0; j <= rowJ1; ++j) {
        const uint8_t *act = &mActive[static_cast<size_t>(j) * nx];
        int i0 = 0, i1 = nx - 1;
        while (i0 < nx && act[i0] == 0) {
            ++i0;
        }
        while (i1 >= i0 && act[i1] == 0) {
            --i1;
        }
        if (i0 > i1) {
            continue;
        }
        const int c0 = L.px[i0], c1 = L.px[i1] + kPatch;
        for (int y = L.py[j]; y < L.py[j] + kPatch; ++y) {
            mGradCol0[y] = std::min(mGradCol0[y], c0);
            mGradCol1[y] = std::max(mGradCol1[y], c1);
        }
    }
    return true;
}

QOMOD_OF_CLONES void DisFlow::WriteRefined(int16_t *flow, int flowStride)
{
    // Dense flow of the input-size patches, as a solved level computes it
    // (the weighted mean, bounded so that 1/16 pixel fits int16), written
    // where a patch was solved; the sums are cleared as they are read.
    const Level &L = mLevels[0];
    const float maxFlow = 32000.0f / 16.0f;
    const v8f hi = v8f{0} + maxFlow, lo = v8f{0} - maxFlow, zero = {0}, one = zero + 1.0f;
    for (int y = mRefineRow0; y < mRefineRow1; ++y) {
        const size_t row = static_cast<size_t>(y) * L.w;
        float *w = &mAccW[row];
        float *su = &mAccU[row];
        float *sv = &mAccV[row];
        int16_t *out = flow + static_cast<size_t>(y) * flowStride * 2;
        int x = 0;
        for (; x + 8 <= L.w; x += 8) {
            const v8f wv = LoadF(w + x);
            const v8s32 solved = wv > 0.0f;
            uint64_t lanes[4];
            std::memcpy(lanes, &solved, sizeof(lanes));
            if ((lanes[0] | lanes[1] | lanes[2] | lanes[3]) == 0) {
                continue;  // no patch here: the sums are still zero
            }
            // Unsolved lanes divide by one and are then cleared.
            const v8f ws = Select(solved, wv, one);
            const v8f u = Select(solved, LoadF(su + x) / ws, zero);
            const v8f v = Select(solved, LoadF(sv + x) / ws, zero);
            const v8f cu = MinV(MaxV(u, lo), hi), cv = MinV(MaxV(v, lo), hi);
            std::memcpy(w + x, &zero, sizeof(zero));
            std::memcpy(su + x, &zero, sizeof(zero));
            std::memcpy(sv + x, &zero, sizeof(zero));
            const v8s16 qu = __builtin_convertvector(ToSixteenths(cu * 16.0f), v8s16);
            const v8s16 qv = __builtin_convertvector(ToSixteenths(cv * 16.0f), v8s16);
            const v16s16 xy = __builtin_shufflevector(qu, qv, 0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15);
            const v8s16 m = __builtin_convertvector(solved, v8s16);
            const v16s16 mm = __builtin_shufflevector(m, m, 0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15);
            v16s16 old;
            std::memcpy(&old, out + 2 * x, sizeof(old));
            const v16s16 merged = (xy & mm) | (old & ~mm);
            std::memcpy(out + 2 * x, &merged, sizeof(merged));
        }
        for (; x < L.w; ++x) {
            const float wx = w[x];
            if (wx > 0.0f) {
                const float u = std::min(std::max(su[x] / wx, -maxFlow), maxFlow);
                const float v = std::min(std::max(sv[x] / wx, -maxFlow), maxFlow);
                const v8f a = v8f{0} + u * 16.0f;
                const v8f b = v8f{0} + v * 16.0f;
                out[2 * x] = static_cast<int16_t>(ToSixteenths(a)[0]);
                out[2 * x + 1] = static_cast<int16_t>(ToSixteenths(b)[0]);
            }
            w[x] = 0.0f;
            su[x] = 0.0f;
            sv[x] = 0.0f;
        }
    }
}

} // namespace qomod_eva_of
