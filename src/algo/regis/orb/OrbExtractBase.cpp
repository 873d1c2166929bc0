/*
 * Supplies the scalar steps of a feature extractor and of the homography fit that follows it. On
 * the image side a frame is equalised and blurred in place, and packed corner entries are reduced
 * to the strongest ones. On the fitting side four point pairs are drawn at random, and a fit runs
 * as normal matrix, eigenvectors, then undoing the normalisation. The random state and the eigen
 * solver's workspace belong to the caller and are passed in on each call. Rounding and the order
 * of float operations are part of the result, so reordering a sum can change output bytes.
 */
#include "OrbExtractBase.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "OrbEqualize.h"
#include "OrbHypot.h"
#include "OrbJacobi.h"
#include "infra/log/Log.h"
#include "infra/safe/SecureFunc.h"
#include "qomod_platform/fault.h"

#undef LOG_TAG
#define LOG_TAG "OrbExtractBase"

namespace orb {

// Maps each grey level to 255 times the share of pixels at or below it. With two pixels of 10 and
// two of 200, levels 10 to 199 map to 128 (127.5 rounded away from zero) and levels from 200 up to
// 255.
void EqualizeHist(uint8_t *img, uint32_t width, uint32_t height, uint8_t *copy)
{
    const size_t total = static_cast<size_t>(width) * height;
    // An empty image would divide by zero below; here both img and copy stay untouched.
    if (img == nullptr || total == 0) {
        return;
    }
    uint32_t count[256];
    Histogram256(img, total, count);
    uint8_t lut[256];
    float cdf = 0.0f;
    const float n = static_cast<float>(total);
    for (int i = 0; i < 256; i++) {
        cdf += static_cast<float>(count[i]) / n;
        int32_t v = RoundHalfAway(cdf * 255.0f);
        // The running float sum can drift from 1, so the value is clamped before it is narrowed to
        // a byte.
        lut[i] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
    }
    ApplyLutKernel()(img, total, lut, copy);
}

// Each entry packs the score in bits 32 to 63, y in bits 16 to 31 and x in bits 0 to 15:
// 0x0000005000020003 is score 80 at x 3, y 2. Entries are reordered in place, and out needs room
// for min(n, need) points.
uint32_t SelectCorners(uint64_t *entries, uint32_t n, uint32_t need, FeaturePointInfo *out)
{
    // Only the score is compared, so the order among equal scores is whatever std::sort leaves,
    // and that decides which of them survive the cut at need.
    std::sort(entries, entries + n, [](uint64_t a, uint64_t b) { return (a >> 32) > (b >> 32); });
    uint32_t taken = 0;
    const uint32_t look = std::min(n, need);
    for (uint32_t i = 0; i < look; i++) {
        const uint32_t score = static_cast<uint32_t>(entries[i] >> 32);
        // The threshold is strict, and entries that fail it are not replaced from beyond the first
        // need, so fewer than need may come back.
        if (score > kCornerScoreThreshold) {
            FeaturePointInfo &fp = out[taken++];
            fp.x = static_cast<uint32_t>(entries[i] & 0xFFFFu);
            fp.y = static_cast<uint32_t>((entries[i] >> 16) & 0xFFFFu);
            fp.score = score;
        }
    }
    return taken;
}

// Samples the Gaussian at offsets -5 to 5 and divides by the sum, so the weights add up to about
// 1. sigma must not be zero: the centre exponent would be 0/0 and the NaN would spread to all the
// weights through the sum.
void BuildGaussKernel(float sigma, float kernel[11])
{
    const double norm = 1.0 / (static_cast<double>(sigma) * std::sqrt(2.0 * M_PI));
    float sum = 0.0f;
    for (int t = -5; t <= 5; t++) {
        double e = std::exp(-static_cast<double>(t * t) / (2.0 * static_cast<double>(sigma) * sigma));
        kernel[t + 5] = static_cast<float>(norm * e);
        sum += kernel[t + 5];
    }
    for (int t = 0; t < 11; t++) {
        kernel[t] /= sum;
    }
}

// Separable blur: rows from img into tmp, then columns from tmp back into img. img is first
// written in the second pass, so the error return leaves it unchanged.
KRetCode GaussBlur(uint8_t *img, uint32_t width, uint32_t height, const float kernel[11])
{
    const size_t total = static_cast<size_t>(width) * height;
    uint8_t *tmp = nullptr;
    if (!QOMOD_FAULT("malloc.gaussFunc1DImage") && total != 0) {
        tmp = static_cast<uint8_t *>(std::malloc(total));
    }
    // The allocation is not tested separately: a null tmp, from a failed malloc or an empty image,
    // reaches this call, and its nonzero return is the way out with RC_Error.
    int err = memset_s(tmp, total, 0, total);
    if (err != 0) {
        QLOGE("memset gaussFunc1DImage failed");
        std::free(tmp);
        return RC_Error;
    }
    const int32_t w = static_cast<int32_t>(width), h = static_cast<int32_t>(height);
    for (int32_t y = 0; y < h; y++) {
        const uint8_t *src = img + static_cast<size_t>(y) * width;
        uint8_t *dst = tmp + static_cast<size_t>(y) * width;
        for (int32_t x = 0; x < w; x++) {
            int32_t sum = 0;
            for (int32_t t = -5; t <= 5; t++) {
                // Each product is truncated before it is added, so a pixel can lose just under one
                // level per tap. Summing in float first would give different bytes.
                sum += static_cast<int32_t>(kernel[t + 5] * static_cast<float>(src[Reflect(x + t, w)]));
            }
            dst[x] = static_cast<uint8_t>(sum);
        }
    }
    for (int32_t y = 0; y < h; y++) {
        const uint8_t *rows[11];
        for (int32_t t = -5; t <= 5; t++) {
            // Rows beyond the border are mirrored with the edge row repeated: row -1 reads row 0
            // and row -2 reads row 1.
            rows[t + 5] = tmp + static_cast<size_t>(Reflect(y + t, h)) * width;
        }
        uint8_t *dst = img + static_cast<size_t>(y) * width;
        for (int32_t x = 0; x < w; x++) {
            float acc = 0.0f;
            for (int t = 0; t < 11; t++) {
                // Here the running sum is truncated after each tap, unlike the row pass, which
                // truncates the products. The result therefore depends on the tap order.
                acc = std::trunc(kernel[t] * static_cast<float>(rows[t][x]) + acc);
            }
            dst[x] = static_cast<uint8_t>(acc);
        }
    }
    std::free(tmp);
    return RC_OK;
}

namespace {

// Negating in unsigned arithmetic keeps the most negative value defined: it gives 2^31.
inline uint32_t Abs32(int32_t v) { return v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v); }

// Triple (pn; pj, pk): fails when the cross product is small against the
// lengths of the two edges.
bool TripleCollinear(const OrbPoint &pn, const OrbPoint &pj, const OrbPoint &pk)
{
    int32_t dx = static_cast<int32_t>(pj.x - pn.x), dy = static_cast<int32_t>(pj.y - pn.y);
    int32_t ex = static_cast<int32_t>(pk.x - pn.x), ey = static_cast<int32_t>(pk.y - pn.y);
    // The cross product is formed in unsigned arithmetic, where overflow wraps instead of being
    // undefined.
    int32_t q = static_cast<int32_t>(static_cast<uint32_t>(ex) * static_cast<uint32_t>(dy) -
                                     static_cast<uint32_t>(ey) * static_cast<uint32_t>(dx));
    double lengths = static_cast<double>(Abs32(dx)) + Abs32(dy) + Abs32(ex) + Abs32(ey);
    float lhs = static_cast<float>(0.1 * lengths);
    float rhs = static_cast<float>(Abs32(q));
    // For pn (0,0), pj (100,0), pk (200,10) the product is 1000 in magnitude against 0.1 * 310 =
    // 31, so the triple passes. With pk at (200,0) it is 0 against 30 and fails. Coincident points
    // give 0 and fail too.
    return lhs >= rhs;
}

} // namespace

// Four points have four triples and all must pass, because three points on a line do not determine
// a homography.
bool SampleNotCollinear(const OrbPoint p[4])
{
    return !(TripleCollinear(p[2], p[1], p[0]) || TripleCollinear(p[3], p[1], p[0]) ||
             TripleCollinear(p[3], p[2], p[0]) || TripleCollinear(p[3], p[2], p[1]));
}

// Makes up to 100 attempts at four distinct, well-spread pairs. The state advances on rejected
// draws too, so a change to any test shifts the later random sequence. On false, sa and sb may
// hold parts of a rejected sample. With one to three pairs every attempt fails, since indices may
// not repeat.
bool DrawSelectionSet(OrbPoint sa[4], OrbPoint sb[4], const PairSet &pairs, uint64_t &state)
{
    const uint32_t n = static_cast<uint32_t>(pairs.n);
    // Must come before the first draw, which takes the remainder by n.
    if (pairs.n <= 0) {
        return false;
    }
    for (int attempt = 0; attempt < 100; attempt++) {
        uint32_t idx[4];
        idx[0] = NextRandom(state) % n;
        sa[0] = pairs.a[idx[0]];
        sb[0] = pairs.b[idx[0]];
        bool ok = true;
        for (int s = 1; s < 4 && ok; s++) {
            uint32_t k = NextRandom(state) % n;
            for (int j = 0; j < s; j++) {
                const OrbPoint &pa = pairs.a[idx[j]];
                const OrbPoint &pb = pairs.b[k];
                // Differences may wrap, but their squares are still right modulo 2^32: -7 is
                // stored as 2^32 - 7 and squares to 49.
                uint32_t dx = pa.x - pb.x, dy = pa.y - pb.y;
                int32_t d2 = static_cast<int32_t>(dx * dx + dy * dy);
                // Distance is measured from the a point of an earlier pick to the b point of the
                // candidate, and 20000 is a squared length, about 141. One rejected candidate
                // drops the whole attempt, including the first pick.
                if (k == idx[j] || d2 < 20000) {
                    ok = false;
                    break;
                }
            }
            if (ok) {
                idx[s] = k;
                sa[s] = pairs.a[k];
                sb[s] = pairs.b[k];
            }
        }
        if (ok && SampleNotCollinear(sa) && SampleNotCollinear(sb)) {
            return true;
        }
    }
    return false;
}

void LogSelectionSetFailure() { QLOGE_FN("GetSelectionSet", "Ransac GetSelectionSet failed\n"); }

// Adds the log message and return code to DrawSelectionSet, which itself fails silently.
KRetCode GetSelectionSet(OrbPoint sa[4], OrbPoint sb[4], const PairSet &pairs, uint64_t &state)
{
    if (DrawSelectionSet(sa, sb, pairs, state)) {
        return RC_OK;
    }
    LogSelectionSetFailure();
    return RC_Error;
}

// Returns the double result rounded to float only when that rounding is beyond doubt; otherwise
// HypotDoubleRounded decides. For 3 and 4, d is 5 and the nearest rounding boundary is 2^-22 away,
// far above the margin, so 5 is returned directly.
float HypotF(float a, float b)
{
    const double da = static_cast<double>(a), db = static_cast<double>(b);
    // Squares of floats are exact in double; the sum and the root round once each.
    const double d = std::sqrt(da * da + db * db);
    const float r = static_cast<float>(d);
    uint32_t bits;
    std::memcpy(&bits, &r, sizeof(bits));
    // Positive normal results below the largest float only.
    if (bits < 0x00800000u || bits >= 0x7F7FFFFFu || a == 0.0f || b == 0.0f) {
        return HypotDoubleRounded(a, b);
    }
    float up, down;
    // Adjacent bit patterns of positive finite floats are adjacent values, which the range test
    // above guarantees. Both neighbours are needed because at a power of two the gap below is half
    // the gap above.
    const uint32_t upBits = bits + 1u, downBits = bits - 1u;
    std::memcpy(&up, &upBits, sizeof(up));
    std::memcpy(&down, &downBits, sizeof(down));
    const double diff = d - static_cast<double>(r);  // exact: d and r are close
    // Distance from d to the rounding boundary on its side of r.
    const double room = diff >= 0.0 ? (static_cast<double>(up) - static_cast<double>(r)) * 0.5 - diff
                                    : (static_cast<double>(r) - static_cast<double>(down)) * 0.5 + diff;
    // The margin is far wider than the rounding error of d, about 2^-52 relative, so the exact
    // root lies on the same side of the boundary.
    if (room > d * 0x1p-45) {
        return r;
    }
    return HypotDoubleRounded(a, b);
}

// Jacobi eigen solver for a symmetric n x n matrix: each step rotates away the off-diagonal
// element picked through the cached maxima. Only the diagonal and upper triangle of a are read,
// and the upper triangle is destroyed. w receives the eigenvalues and the rows of v the
// eigenvectors.
void JacobiEigenRef(float *a, int32_t n, float *w, float *v, int32_t rotationFactor, uint8_t *workspace)
{
    // Workspace: row maxima, column maxima, their indices (4-byte aligned).
    uintptr_t base = (reinterpret_cast<uintptr_t>(workspace) + 3u) & ~uintptr_t(3);
    // Four arrays of n 4-byte entries follow, so with alignment the workspace needs up to 16n + 3
    // bytes, 147 for n = 9.
    float *maxR = reinterpret_cast<float *>(base);
    float *maxC = maxR + n;
    int32_t *indR = reinterpret_cast<int32_t *>(maxC + n);
    int32_t *indC = indR + n;
    auto A = [a, n](int32_t i, int32_t j) -> float & { return a[i * n + j]; };

    for (int32_t i = 0; i < n; i++) {
        for (int32_t j = 0; j < n; j++) {
            v[i * n + j] = i == j ? 1.0f : 0.0f;
        }
        w[i] = A(i, i);
    }
    // Largest magnitude right of the diagonal in row k. It reads column k + 1 at once, so k must
    // be at most n - 2.
    auto rowMax = [&](int32_t k) {
        int32_t m = k + 1;
        float mv = std::fabs(A(k, m));
        for (int32_t j = k + 2; j < n; j++) {
            float val = std::fabs(A(k, j));
            if (mv < val) {
                mv = val;
                m = j;
            }
        }
        maxR[k] = mv;
        indR[k] = m;
    };
    // Largest magnitude above the diagonal in column k, which needs k of at least 1.
    auto colMax = [&](int32_t k) {
        int32_t m = 0;
        float mv = std::fabs(A(0, k));
        for (int32_t i = 1; i < k; i++) {
            float val = std::fabs(A(i, k));
            if (mv < val) {
                mv = val;
                m = i;
            }
        }
        maxC[k] = mv;
        indC[k] = m;
    };
    for (int32_t k = 0; k < n - 1; k++) {
        rowMax(k);
    }
    for (int32_t k = 1; k < n; k++) {
        colMax(k);
    }

    const int32_t maxIters = n * n * rotationFactor;
    for (int32_t iter = 0; iter < maxIters && n > 1; iter++) {
        int32_t k = 0;
        float mv = maxR[0];
        for (int32_t i = 1; i < n - 1; i++) {
            if (mv < maxR[i]) {
                mv = maxR[i];
                k = i;
            }
        }
        // k < l holds for either source of the pivot: a row maximum lies right of the diagonal, a
        // column maximum above it. The three loops over A below depend on it.
        int32_t l = indR[k];
        for (int32_t i = 1; i < n; i++) {
            if (mv < maxC[i]) {
                mv = maxC[i];
                k = indC[i];
                l = i;
            }
        }
        float p = A(k, l);
        // Besides ending the iteration, this keeps p nonzero, so t and s below are positive
        // divisors.
        if (std::fabs(p) <= 2.220446e-16f) {
            break;
        }
        // For w[k] = w[l] = 2 and p = 1: y = 0, t = 1, s is the root of 2, c and s become 0.7071
        // and t stays 1. The eigenvalues become 1 and 3, as for the matrix 2 1 / 1 2.
        float y = (w[l] - w[k]) * 0.5f;
        float t = std::fabs(y) + HypotF(p, y);
        float s = HypotF(p, t);
        float c = t / s;
        s = p / s;
        t = p * (p / t);
        if (y < 0) {
            s = -s;
            t = -t;
        }
        // The rotation cancels this element, so it is set to exactly zero. The diagonal lives on
        // in w; the one in A is not updated.
        A(k, l) = 0.0f;
        w[k] -= t;
        w[l] += t;
        auto rot = [c, s](float &x0, float &x1) {
            float a0 = x0, b0 = x1;
            x0 = c * a0 - s * b0;
            x1 = s * a0 + c * b0;
        };
        // Three ranges keep each access above the diagonal: an element that would fall below it is
        // reached through its mirror image.
        for (int32_t i = 0; i < k; i++) {
            rot(A(i, k), A(i, l));
        }
        for (int32_t i = k + 1; i < l; i++) {
            rot(A(k, i), A(i, l));
        }
        for (int32_t i = l + 1; i < n; i++) {
            rot(A(k, i), A(l, i));
        }
        for (int32_t i = 0; i < n; i++) {
            rot(v[k * n + i], v[l * n + i]);
        }
        // The rotation changes elements only in rows and columns k and l, so refreshing these
        // maxima catches any element that grew. Other cached maxima may be out of date, which is
        // why p is read from A.
        for (int32_t j : {k, l}) {
            if (j < n - 1) {
                rowMax(j);
            }
            if (j > 0) {
                colMax(j);
            }
        }
    }
    SortEigen(w, v, n);
}

void JacobiEigen(float *a, int32_t n, float *w, float *v, int32_t rotationFactor, uint8_t *workspace)
{
    JacobiKernel()(a, n, w, v, rotationFactor, workspace);
}

// Builds the 9 x 9 matrix of the least-squares system for the homography from src to dst, on
// centred and scaled coordinates. On false neither ltl nor norm has been written.
bool DltNormalMatrix(const OrbPoint *src, const OrbPoint *dst, int32_t count, float ltl[81], DltNormalization &norm)
{
    if (count <= 0) {
        return false;
    }
    const float fc = static_cast<float>(count);
    float cMx = 0, cMy = 0, cmx = 0, cmy = 0;
    for (int32_t i = 0; i < count; i++) {
        cMx += static_cast<float>(src[i].x);
        cMy += static_cast<float>(src[i].y);
        cmx += static_cast<float>(dst[i].x);
        cmy += static_cast<float>(dst[i].y);
    }
    cMx /= fc;
    cMy /= fc;
    cmx /= fc;
    cmy /= fc;
    float sMx = 0, sMy = 0, smx = 0, smy = 0;
    for (int32_t i = 0; i < count; i++) {
        sMx += std::fabs(static_cast<float>(src[i].x) - cMx);
        sMy += std::fabs(static_cast<float>(src[i].y) - cMy);
        smx += std::fabs(static_cast<float>(dst[i].x) - cmx);
        smy += std::fabs(static_cast<float>(dst[i].y) - cmy);
    }
    // Without spread along an axis the scale below would divide by zero, as when all points share
    // one x.
    if (sMx < FLT_EPSILON || sMy < FLT_EPSILON || smx < FLT_EPSILON || smy < FLT_EPSILON) {
        return false;
    }
    // Scales make the mean absolute deviation 1: for 10, 20, 30 the deviations sum to 20, the
    // scale is 0.15 and the points become -1.5, 0, 1.5.
    sMx = fc / sMx;
    sMy = fc / sMy;
    smx = fc / smx;
    smy = fc / smy;

    for (int32_t i = 0; i < 81; i++) {
        ltl[i] = 0.0f;
    }
    for (int32_t i = 0; i < count; i++) {
        float X = (static_cast<float>(src[i].x) - cMx) * sMx;
        float Y = (static_cast<float>(src[i].y) - cMy) * sMy;
        float x = (static_cast<float>(dst[i].x) - cmx) * smx;
        float y = (static_cast<float>(dst[i].y) - cmy) * smy;
        // Each pair gives two equations, x and y of the projection multiplied out by its
        // denominator, so that each row times h0 should be zero.
        const float lx[9] = {X, Y, 1, 0, 0, 0, -x * X, -x * Y, -x};
        const float ly[9] = {0, 0, 0, X, Y, 1, -y * X, -y * Y, -y};
        for (int r = 0; r < 9; r++) {
            for (int c = r; c < 9; c++) {
                ltl[r * 9 + c] += lx[r] * lx[c] + ly[r] * ly[c];
            }
        }
    }
    // Only the upper triangle was summed; the product is symmetric, so the rest is copied.
    for (int r = 0; r < 9; r++) {
        for (int c = 0; c < r; c++) {
            ltl[r * 9 + c] = ltl[c * 9 + r];
        }
    }
    norm = DltNormalization{cMx, cMy, cmx, cmy, sMx, sMy, smx, smy};
    return true;
}

// Computes invN * h0 * n2: n2 normalises a src point, h0 maps it, and invN takes the result back
// to dst coordinates.
void DltFinish(const float h0[9], const DltNormalization &norm, float h[9])
{
    const float invN[9] = {1.0f / norm.smx, 0, norm.cmx, 0, 1.0f / norm.smy, norm.cmy, 0, 0, 1};
    const float n2[9] = {norm.sMx, 0, -norm.cMx * norm.sMx, 0, norm.sMy, -norm.cMy * norm.sMy, 0, 0, 1};
    float tmp[9], out[9];
    for (int r = 0; r < 3; r++) {
        for (int c = 0; c < 3; c++) {
            tmp[r * 3 + c] = invN[r * 3] * h0[c] + invN[r * 3 + 1] * h0[3 + c] + invN[r * 3 + 2] * h0[6 + c];
        }
    }
    for (int r = 0; r < 3; r++) {
        for (int c = 0; c < 3; c++) {
            out[r * 3 + c] = tmp[r * 3] * n2[c] + tmp[r * 3 + 1] * n2[3 + c] + tmp[r * 3 + 2] * n2[6 + c];
        }
    }
    // Saved before the division and required to be nonzero; it scales the result so that h[8] is
    // 1.
    const float last = out[8];
    for (int i = 0; i < 9; i++) {
        h[i] = out[i] / last;
    }
}

KRetCode Homest2d(const OrbPoint *src, const OrbPoint *dst, int32_t count, float h[9], int32_t rotationFactor,
                  uint8_t *workspace)
{
    float ltl[81];
    DltNormalization norm;
    if (!DltNormalMatrix(src, dst, count, ltl, norm)) {
        // A degenerate set also reports RC_OK and leaves h as it was, so the return code does not
        // tell whether h was computed.
        return RC_OK;
    }
    float w[9], v[81];
    JacobiEigen(ltl, 9, w, v, rotationFactor, workspace);
    // Row 8 is taken as the eigenvector of the smallest eigenvalue, the unit vector that best
    // solves the equations, so the sorting in the solver must keep it last.
    DltFinish(v + 8 * 9, norm, h);
    return RC_OK;
}

int32_t RansacUpdateIterations(int32_t modelPoints, int32_t iterations, float confidence, float outlierRatio)
{
    float ep = outlierRatio < 0.0f ? 0.0f : (outlierRatio > 1.0f ? 1.0f : outlierRatio);
    float p = confidence < 0.0f ? 0.0f : (confidence > 1.0f ? 1.0f : confidence);
    float denom = 1.0f - static_cast<float>(std::pow(static_cast<double>(1.0f - ep), modelPoints));
    // With no outliers denom is 0 and no further samples are needed; the negated test also catches
    // NaN.
    if (!(denom > 0.0f)) {
        return 0;
    }
    // Logarithms from the double function, rounded: the same on every CPU.
    float num = static_cast<float>(std::log(static_cast<double>(std::fmax(1.0f - p, FLT_MIN))));
    float den = static_cast<float>(std::log(static_cast<double>(denom)));
    // Comparing by multiplication avoids dividing by a zero den, which occurs when nearly all
    // points are outliers, and leaves only quotients below iterations to convert.
    if (den >= 0.0f || static_cast<float>(iterations) * -den <= -num) {
        return iterations;
    }
    return static_cast<int32_t>(static_cast<double>(num / den) + 0.5);
}

} // namespace orb
