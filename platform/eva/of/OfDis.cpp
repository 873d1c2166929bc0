#include "OfDis.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace qomod_eva_of {

namespace {

// Eight 32-bit lanes: one patch row. GCC/Clang vector extensions lower this to
// SSE2 on x86-64 and to NEON on aarch64; integer lanes give the same bytes on
// both, so there is no separate reference path to keep in step.
typedef int32_t v8i __attribute__((vector_size(32)));
typedef uint8_t v8u8 __attribute__((vector_size(8)));
typedef int16_t v8s16 __attribute__((vector_size(16)));

inline v8i LoadU8(const uint8_t *p)
{
    v8u8 t;
    std::memcpy(&t, p, sizeof(t));
    return __builtin_convertvector(t, v8i);
}

inline v8i LoadS16(const int16_t *p)
{
    v8s16 t;
    std::memcpy(&t, p, sizeof(t));
    return __builtin_convertvector(t, v8i);
}

inline int32_t HSum(v8i a)
{
    return a[0] + a[1] + a[2] + a[3] + a[4] + a[5] + a[6] + a[7];
}

// Fixed point of the patch search: bilinear weights in 1/64 pixel, grey
// values scaled by 64 after interpolation.
constexpr int kFrac = 64;

struct PatchTemplate {
    v8i t[8];   // reference grey << 6
    v8i gx[8];  // I[x+1] - I[x-1]
    v8i gy[8];
};

struct PatchEval {
    int32_t sd;   // sum of d
    int32_t sx;   // sum of gx * d
    int32_t sy;   // sum of gy * d
    int32_t ss;   // sum of (d * d) >> 4
};

// d = I1(x + u) - I0(x) over one patch, d in grey / 64. The 9 x 9 source
// window starts at base; (wx, wy) are the sub-pixel weights in 1/64.
inline PatchEval EvalPatch(const uint8_t *base, int stride, int wx, int wy, const PatchTemplate &pt, v8i *dOut)
{
    const int wx0 = kFrac - wx;
    const int wy0 = kFrac - wy;
    v8i hPrev = LoadU8(base) * wx0 + LoadU8(base + 1) * wx;
    v8i sd = {0}, sx = {0}, sy = {0}, ss = {0};
    for (int r = 0; r < 8; ++r) {
        base += stride;
        v8i hNext = LoadU8(base) * wx0 + LoadU8(base + 1) * wx;
        v8i val = (hPrev * wy0 + hNext * wy + 32) >> 6;
        v8i d = val - pt.t[r];
        sd += d;
        sx += pt.gx[r] * d;
        sy += pt.gy[r] * d;
        ss += (d * d) >> 4;
        if (dOut != nullptr) {
            dOut[r] = d;
        }
        hPrev = hNext;
    }
    return PatchEval{HSum(sd), HSum(sx), HSum(sy), HSum(ss)};
}

// Splits a level position into the integer origin and 1/64 weight, keeping
// the 9 x 9 window inside the padded image.
inline void Quantise(float p, int lo, int hi, int &ip, int &w)
{
    p = std::min(std::max(p, static_cast<float>(lo)), static_cast<float>(hi));
    float f = std::floor(p);
    ip = static_cast<int>(f);
    w = static_cast<int>((p - f) * kFrac + 0.5f);
    if (w >= kFrac) {
        ++ip;
        w = 0;
    }
    if (ip >= hi) {
        ip = hi;
        w = 0;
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
    size_t maxPatches = 0;
    for (int k = 0; k <= mCoarsest; ++k) {
        Level &L = mLevels[k];
        L.w = width >> k;
        L.h = height >> k;
        L.padStride = L.w + 2 * kBorder;
        bool solved = k >= mFinest;
        if (!Resize(L.i0, static_cast<size_t>(L.w) * L.h) ||
            !Resize(L.i1pad, static_cast<size_t>(L.padStride) * (L.h + 2 * kBorder))) {
            return false;
        }
        if (solved) {
            size_t n = static_cast<size_t>(L.w) * L.h;
            if (!Resize(L.gx, n) || !Resize(L.gy, n) || !Resize(L.u, n) || !Resize(L.v, n)) {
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
            maxPatches = std::max(maxPatches, static_cast<size_t>(L.nx) * L.ny);
        }
    }

    const Level &F = mLevels[mFinest];
    size_t nF = static_cast<size_t>(F.w) * F.h;
    if (!Resize(mPu, maxPatches) || !Resize(mPv, maxPatches) || !Resize(mPatchFlat, maxPatches) ||
        !Resize(mPatchImproved, maxPatches) || !Resize(mAccW, maxCells) || !Resize(mAccU, maxCells) ||
        !Resize(mAccV, maxCells) || !Resize(mAccUU, nF) || !Resize(mAccCnt, nF) || !Resize(mAccGood, nF) ||
        !Resize(mConfF, nF) || !Resize(mTmpU, nF) || !Resize(mTmpV, nF) ||
        !Resize(mRowU, static_cast<size_t>(F.h) * width) || !Resize(mRowV, static_cast<size_t>(F.h) * width) ||
        !Resize(mUpX0, width) || !Resize(mUpX1, width) || !Resize(mUpWx, width) || !Resize(mUpY0, height) ||
        !Resize(mUpY1, height) || !Resize(mUpWy, height) || !Resize(mWeightLut, 4096)) {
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

    // Densification weight 1 / max(1, |d|) with |d| indexed in 1/16 grey.
    for (int i = 0; i < 4096; ++i) {
        mWeightLut[i] = 16.0f / static_cast<float>(std::max(16, i));
    }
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

void DisFlow::Downsample(int k)
{
    const Level &S = mLevels[k - 1];
    Level &D = mLevels[k];
    for (int y = 0; y < D.h; ++y) {
        const uint8_t *a0 = &S.i0[static_cast<size_t>(2 * y) * S.w];
        const uint8_t *a1 = a0 + S.w;
        const uint8_t *b0 = &S.i1pad[static_cast<size_t>(2 * y + kBorder) * S.padStride + kBorder];
        const uint8_t *b1 = b0 + S.padStride;
        uint8_t *da = &D.i0[static_cast<size_t>(y) * D.w];
        uint8_t *db = &D.i1pad[static_cast<size_t>(y + kBorder) * D.padStride + kBorder];
        for (int x = 0; x < D.w; ++x) {
            da[x] = static_cast<uint8_t>((a0[2 * x] + a0[2 * x + 1] + a1[2 * x] + a1[2 * x + 1] + 2) >> 2);
            db[x] = static_cast<uint8_t>((b0[2 * x] + b0[2 * x + 1] + b1[2 * x] + b1[2 * x + 1] + 2) >> 2);
        }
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
}

void DisFlow::Gradients(int k)
{
    Level &L = mLevels[k];
    const uint8_t *I = L.i0.data();
    const int w = L.w;
    for (int y = 0; y < L.h; ++y) {
        const uint8_t *r = I + static_cast<size_t>(y) * w;
        const uint8_t *up = I + static_cast<size_t>(std::max(y - 1, 0)) * w;
        const uint8_t *dn = I + static_cast<size_t>(std::min(y + 1, L.h - 1)) * w;
        int16_t *gx = &L.gx[static_cast<size_t>(y) * w];
        int16_t *gy = &L.gy[static_cast<size_t>(y) * w];
        gx[0] = static_cast<int16_t>(2 * (r[1] - r[0]));
        for (int x = 1; x < w - 1; ++x) {
            gx[x] = static_cast<int16_t>(r[x + 1] - r[x - 1]);
        }
        gx[w - 1] = static_cast<int16_t>(2 * (r[w - 1] - r[w - 2]));
        const int scale = (y == 0 || y == L.h - 1) ? 2 : 1;
        for (int x = 0; x < w; ++x) {
            gy[x] = static_cast<int16_t>(scale * (dn[x] - up[x]));
        }
    }
}

void DisFlow::SolveLevel(int k, const DisFrameParams &params, bool last)
{
    Level &L = mLevels[k];
    const bool coarsest = k == mCoarsest;
    const Level *C = coarsest ? nullptr : &mLevels[k + 1];
    const int iters = std::min(std::max(params.iterations, 1), 64);
    const float flat2 = params.flatnessOverride
                            ? -1.0f
                            : static_cast<float>(params.flatnessThresh) * static_cast<float>(params.flatnessThresh);
    const int lo = -kBorder;
    const int hiX = L.w + kBorder - kPatch - 1;
    const int hiY = L.h + kBorder - kPatch - 1;
    const uint8_t *i1 = L.i1pad.data() + static_cast<size_t>(kBorder) * L.padStride + kBorder;
    const int ps = L.padStride;

    PatchTemplate pt;
    for (int j = 0; j < L.ny; ++j) {
        const int y0 = L.py[j];
        for (int i = 0; i < L.nx; ++i) {
            const int x0 = L.px[i];
            const int idx = j * L.nx + i;

            int32_t sgx = 0, sgy = 0;
            int64_t hxx = 0, hyy = 0, hxy = 0;
            for (int r = 0; r < kPatch; ++r) {
                size_t o = static_cast<size_t>(y0 + r) * L.w + x0;
                pt.t[r] = LoadU8(&L.i0[o]) << 6;
                pt.gx[r] = LoadS16(&L.gx[o]);
                pt.gy[r] = LoadS16(&L.gy[o]);
                sgx += HSum(pt.gx[r]);
                sgy += HSum(pt.gy[r]);
                hxx += HSum(pt.gx[r] * pt.gx[r]);
                hyy += HSum(pt.gy[r] * pt.gy[r]);
                hxy += HSum(pt.gx[r] * pt.gy[r]);
            }
            const float n = kPatch * kPatch;
            const float Hxx = static_cast<float>(hxx) - static_cast<float>(sgx) * sgx / n;
            const float Hyy = static_cast<float>(hyy) - static_cast<float>(sgy) * sgy / n;
            const float Hxy = static_cast<float>(hxy) - static_cast<float>(sgx) * sgy / n;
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

            float bestU = u, bestV = v;
            bool improved = false;
            if (!flat) {
                float bestSsd = 0.0f;
                float initSsd = 0.0f;
                for (int it = 0; it <= iters; ++it) {
                    int ix, iy, wx, wy;
                    Quantise(x0 + u, lo, hiX, ix, wx);
                    Quantise(y0 + v, lo, hiY, iy, wy);
                    PatchEval e = EvalPatch(i1 + static_cast<ptrdiff_t>(iy) * ps + ix, ps, wx, wy, pt, nullptr);
                    // Patch mean removed: a brightness offset between the
                    // frames does not move the patch.
                    float ssd = static_cast<float>(e.ss) -
                                static_cast<float>(e.sd) * static_cast<float>(e.sd) / (n * 16.0f);
                    if (it == 0) {
                        bestSsd = initSsd = ssd;
                    } else if (ssd < bestSsd) {
                        bestSsd = ssd;
                        bestU = u;
                        bestV = v;
                    }
                    if (it == iters) {
                        break;
                    }
                    float bx = static_cast<float>(e.sx) - static_cast<float>(e.sd) * sgx / n;
                    float by = static_cast<float>(e.sy) - static_cast<float>(e.sd) * sgy / n;
                    // d is grey * 64 and gradients twice the derivative, hence / 32.
                    float du = (Hyy * bx - Hxy * by) / (det * 32.0f);
                    float dv = (Hxx * by - Hxy * bx) / (det * 32.0f);
                    u -= du;
                    v -= dv;
                    if (du * du + dv * dv < 1e-4f) {
                        // Converged: one more evaluation scores the last step.
                        iters == it + 1 ? (void)0 : (void)(it = iters - 1);
                    }
                }
                improved = bestSsd < initSsd;
            }
            mPu[idx] = bestU;
            mPv[idx] = bestV;
            mPatchFlat[idx] = flat ? 1 : 0;
            mPatchImproved[idx] = improved ? 1 : 0;
        }
    }

    // Densification: each pixel takes the mean of the flows of the patches
    // covering it, weighted by how well each flow explains that pixel.
    const size_t cells = static_cast<size_t>(L.w) * L.h;
    std::fill(mAccW.begin(), mAccW.begin() + cells, 0.0f);
    std::fill(mAccU.begin(), mAccU.begin() + cells, 0.0f);
    std::fill(mAccV.begin(), mAccV.begin() + cells, 0.0f);
    if (last) {
        std::fill(mAccUU.begin(), mAccUU.begin() + cells, 0.0f);
        std::fill(mAccCnt.begin(), mAccCnt.begin() + cells, 0.0f);
        std::fill(mAccGood.begin(), mAccGood.begin() + cells, 0.0f);
    }
    const float flatFactor = 0.125f;
    v8i d[8];
    for (int j = 0; j < L.ny; ++j) {
        const int y0 = L.py[j];
        for (int i = 0; i < L.nx; ++i) {
            const int x0 = L.px[i];
            const int idx = j * L.nx + i;
            const float u = mPu[idx];
            const float v = mPv[idx];
            for (int r = 0; r < kPatch; ++r) {
                pt.t[r] = LoadU8(&L.i0[static_cast<size_t>(y0 + r) * L.w + x0]) << 6;
                pt.gx[r] = v8i{0};
                pt.gy[r] = v8i{0};
            }
            int ix, iy, wx, wy;
            Quantise(x0 + u, lo, hiX, ix, wx);
            Quantise(y0 + v, lo, hiY, iy, wy);
            EvalPatch(i1 + static_cast<ptrdiff_t>(iy) * ps + ix, ps, wx, wy, pt, d);
            const float scale = mPatchFlat[idx] ? flatFactor : 1.0f;
            const float good = mPatchFlat[idx] ? 0.0f : 1.0f;
            const float uu = u * u + v * v;
            for (int r = 0; r < kPatch; ++r) {
                size_t o = static_cast<size_t>(y0 + r) * L.w + x0;
                for (int c = 0; c < kPatch; ++c) {
                    int ad = d[r][c] < 0 ? -d[r][c] : d[r][c];
                    float w = mWeightLut[std::min(ad >> 2, 4095)] * scale;
                    mAccW[o + c] += w;
                    mAccU[o + c] += w * u;
                    mAccV[o + c] += w * v;
                    if (last) {
                        mAccUU[o + c] += w * uu;
                        mAccCnt[o + c] += 1.0f;
                        mAccGood[o + c] += good;
                    }
                }
            }
        }
    }
    for (size_t o = 0; o < cells; ++o) {
        float w = mAccW[o];
        L.u[o] = w > 0.0f ? mAccU[o] / w : 0.0f;
        L.v[o] = w > 0.0f ? mAccV[o] / w : 0.0f;
    }

    if (!last) {
        return;
    }

    // Confidence at this level, from four terms in [0, 255].
    const int wsum = params.confWeight[0] + params.confWeight[1] + params.confWeight[2] + params.confWeight[3];
    const float ft = static_cast<float>(std::max(params.flatnessThresh, 1));
    const float tex2 = 4.0f * ft * ft;  // gradients are twice the derivative
    for (size_t o = 0; o < cells; ++o) {
        const float w = mAccW[o];
        const float cnt = mAccCnt[o];
        if (w <= 0.0f || cnt <= 0.0f || wsum <= 0) {
            mConfF[o] = 0;
            continue;
        }
        // Harmonic mean of max(1, |d|) of the non-flat covering patches;
        // flat patches were down-weighted, so undo that in the estimate.
        const float resid = std::max(1.0f, cnt / w * ((mAccGood[o] > 0.0f) ? 1.0f : flatFactor));
        const float cPhoto = 255.0f * 8.0f / (7.0f + resid);
        const float g2 = static_cast<float>(L.gx[o]) * L.gx[o] + static_cast<float>(L.gy[o]) * L.gy[o];
        const float cTex = 255.0f * g2 / (g2 + tex2);
        const float mu = L.u[o], mv = L.v[o];
        const float var = std::max(0.0f, mAccUU[o] / w - (mu * mu + mv * mv));
        const float cAgree = 255.0f / (1.0f + 16.0f * var);
        const float cRefined = 255.0f * mAccGood[o] / cnt;
        float c = (params.confWeight[0] * cPhoto + params.confWeight[1] * cTex + params.confWeight[2] * cAgree +
                   params.confWeight[3] * cRefined) /
                  static_cast<float>(wsum);
        mConfF[o] = static_cast<uint8_t>(std::min(std::max(c, 0.0f), 255.0f));
    }
}

void DisFlow::Upsample(const DisFrameParams &params, int16_t *flow, int flowStride, uint8_t *conf, int confStride)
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
    for (int y = 0; y < F.h; ++y) {
        const float *ru = U + static_cast<size_t>(y) * F.w;
        const float *rv = V + static_cast<size_t>(y) * F.w;
        float *ou = &mRowU[static_cast<size_t>(y) * mWidth];
        float *ov = &mRowV[static_cast<size_t>(y) * mWidth];
        for (int X = 0; X < mWidth; ++X) {
            const float w = mUpWx[X];
            const int a = mUpX0[X], b = mUpX1[X];
            ou[X] = ru[a] + (ru[b] - ru[a]) * w;
            ov[X] = rv[a] + (rv[b] - rv[a]) * w;
        }
    }
    for (int Y = 0; Y < mHeight; ++Y) {
        const float w = mUpWy[Y] * toSixteenths;
        const float w0 = toSixteenths - w;
        const float *u0 = &mRowU[static_cast<size_t>(mUpY0[Y]) * mWidth];
        const float *u1 = &mRowU[static_cast<size_t>(mUpY1[Y]) * mWidth];
        const float *v0 = &mRowV[static_cast<size_t>(mUpY0[Y]) * mWidth];
        const float *v1 = &mRowV[static_cast<size_t>(mUpY1[Y]) * mWidth];
        int16_t *out = flow + static_cast<size_t>(Y) * flowStride * 2;
        for (int X = 0; X < mWidth; ++X) {
            float fu = u0[X] * w0 + u1[X] * w;
            float fv = v0[X] * w0 + v1[X] * w;
            fu = std::min(std::max(fu, -32768.0f), 32767.0f);
            fv = std::min(std::max(fv, -32768.0f), 32767.0f);
            out[2 * X] = static_cast<int16_t>(std::floor(fu + 0.5f));
            out[2 * X + 1] = static_cast<int16_t>(std::floor(fv + 0.5f));
        }
    }

    if (conf != nullptr) {
        for (int Y = 0; Y < mHeight; ++Y) {
            const int yy = std::min(Y >> mFinest, F.h - 1);
            const uint8_t *src = &mConfF[static_cast<size_t>(yy) * F.w];
            uint8_t *dst = conf + static_cast<size_t>(Y) * confStride;
            for (int X = 0; X < mWidth; ++X) {
                dst[X] = src[std::min(X >> mFinest, F.w - 1)];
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
        Gradients(k);
    }
    for (int k = mCoarsest; k >= mFinest; --k) {
        SolveLevel(k, params, k == mFinest);
    }
    Upsample(params, flow, flowStride, conf, confStride);
}

} // namespace qomod_eva_of
