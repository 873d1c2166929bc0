// Jacobi eigen-decompositions in the lanes of NEON registers, four matrices
// per pass (a call with more than four runs two passes). The scheme is the
// one of the AVX2 build: the matrices are kept whole and lane-interleaved
// (element (i, j) of every lane in one register), the pivot search, the
// rotation coefficients and the rescans of the maxima run for all lanes at
// once, each lane picks its lines k and l by selects on its index bits and
// writes them back under its own masks, and each lane rotates its own
// eigenvector rows in place.
//
// Four lanes per pass rather than eight in register pairs: a pass ends when
// its own slowest lane stops, so the faster half of a batch does not idle
// through the other half's last rotations, and one register per element
// keeps the selects and trees as plain as the arithmetic they mirror.
//
// Every operation is the single-precision operation of JacobiEigenFast in
// the same order: separate multiplies, adds and subtracts (no fused
// multiply-add), IEEE division and square root. The largest-magnitude
// searches run as trees, which give the first position of the largest value
// only without NaN; a lane is only taken when its entries are finite and
// small enough that no rotation can make one (any other lane runs the plain
// build).

#if defined(__aarch64__)

#include <arm_neon.h>

#include <cmath>
#include <cstdint>

#include "OrbHypot.h"
#include "OrbJacobi.h"
#include "OrbJacobiLanes.h"

namespace orb {
namespace {

constexpr int32_t kN = 9;
constexpr int32_t kW = 4;  // lanes of one pass

using F = float32x4_t;
using U = uint32x4_t;

// mask ? b : a, per lane (masks are all ones or all zeros).
inline F Sel(F a, F b, U mask) { return vbslq_f32(mask, b, a); }
inline U SelU(U a, U b, U mask) { return vbslq_u32(mask, b, a); }
inline F And(U mask, F x) { return vreinterpretq_f32_u32(vandq_u32(mask, vreinterpretq_u32_f32(x))); }
inline F AndNot(U mask, F x) { return vreinterpretq_f32_u32(vbicq_u32(vreinterpretq_u32_f32(x), mask)); }
inline U EqI(U a, uint32_t b) { return vceqq_u32(a, vdupq_n_u32(b)); }

inline U LaneBitValues()
{
    static const uint32_t kBits[kW] = {1, 2, 4, 8};
    return vld1q_u32(kBits);
}
// Bit i set where lane i of the mask is set.
inline uint32_t MaskBits(U mask) { return vaddvq_u32(vandq_u32(mask, LaneBitValues())); }
// All ones in lane i where bit i of bits is set.
inline U BitsMask(uint32_t bits) { return vtstq_u32(vdupq_n_u32(bits), LaneBitValues()); }

// Bit b of each lane's index as a whole-lane mask, which is what the selects
// read.
struct IndexBits {
    U b0, b1, b2, b3;
    explicit IndexBits(U index)
        : b0(vtstq_u32(index, vdupq_n_u32(1))),
          b1(vtstq_u32(index, vdupq_n_u32(2))),
          b2(vtstq_u32(index, vdupq_n_u32(4))),
          b3(vtstq_u32(index, vdupq_n_u32(8)))
    {
    }
};

// x[index] per lane, index in 0..8, by a tree of selects on plain loads of
// what the last rotation stored.
inline F Pick9(const F *x, const IndexBits &bits)
{
    const F s01 = Sel(x[0], x[1], bits.b0), s23 = Sel(x[2], x[3], bits.b0);
    const F s45 = Sel(x[4], x[5], bits.b0), s67 = Sel(x[6], x[7], bits.b0);
    const F s03 = Sel(s01, s23, bits.b1), s47 = Sel(s45, s67, bits.b1);
    return Sel(Sel(s03, s47, bits.b2), x[8], bits.b3);
}

inline F Pick9At(const F *m, int32_t i, const IndexBits &bits)
{
    // Element (i, r) of the symmetric matrix, stored above the diagonal.
    auto at = [m, i](int32_t r) -> F { return r > i ? m[i * kN + r] : m[r * kN + i]; };
    const F s01 = Sel(at(0), at(1), bits.b0), s23 = Sel(at(2), at(3), bits.b0);
    const F s45 = Sel(at(4), at(5), bits.b0), s67 = Sel(at(6), at(7), bits.b0);
    const F s03 = Sel(s01, s23, bits.b1), s47 = Sel(s45, s67, bits.b1);
    return Sel(Sel(s03, s47, bits.b2), at(8), bits.b3);
}

// The larger of two (value, index) candidates, the left one on ties: with
// the left candidate earlier in scan order, a tree of these gives the scan's
// first largest value (no NaN among the values).
inline void Keep(F &v, U &i, F rv, U ri)
{
    const U larger = vcltq_f32(v, rv);
    v = Sel(v, rv, larger);
    i = SelU(i, ri, larger);
}

// Largest of the nine x[j] per lane and its first index; the caller has put
// -1 where j lies outside the lane's range (every value inside is >= 0 and
// at least one is inside).
inline void TreeMax9(const F *x, F &value, U &index)
{
    F v0 = x[0], v2 = x[2], v4 = x[4], v6 = x[6];
    U i0 = vdupq_n_u32(0), i2 = vdupq_n_u32(2), i4 = vdupq_n_u32(4), i6 = vdupq_n_u32(6);
    Keep(v0, i0, x[1], vdupq_n_u32(1));
    Keep(v2, i2, x[3], vdupq_n_u32(3));
    Keep(v4, i4, x[5], vdupq_n_u32(5));
    Keep(v6, i6, x[7], vdupq_n_u32(7));
    Keep(v0, i0, v2, i2);
    Keep(v4, i4, v6, i6);
    Keep(v0, i0, v4, i4);
    Keep(v0, i0, x[8], vdupq_n_u32(8));
    value = v0;
    index = i0;
}

// The exactness test of HypotFFast on two double roots: all ones where d is
// a normal float's length more than 1024 units of the double away from a
// float rounding boundary (low 29 mantissa bits 0x10000000), so that rounding
// it gives what the correctly rounded length rounds to.
inline uint64x2_t HypotRootOk(float64x2_t d)
{
    const uint64x2_t bits = vreinterpretq_u64_f64(d);
    const uint64x2_t exponent = vshrq_n_u64(bits, 52);
    const uint64x2_t inRange = vandq_u64(vcgtq_u64(exponent, vdupq_n_u64(1023 - 127)),
                                         vcgtq_u64(vdupq_n_u64(1023 + 127), exponent));
    const int64x2_t low =
        vsubq_s64(vreinterpretq_s64_u64(vandq_u64(bits, vdupq_n_u64(0x1FFFFFFF))), vdupq_n_s64(0x10000000));
    const uint64x2_t far = vorrq_u64(vcgtq_s64(low, vdupq_n_s64(1024)), vcgtq_s64(vdupq_n_s64(-1024), low));
    return vandq_u64(inRange, far);
}

inline float64x2_t HypotRoot(float64x2_t a, float64x2_t b)
{
    return vsqrtq_f64(vaddq_f64(vmulq_f64(a, a), vmulq_f64(b, b)));
}

// HypotDoubleRounded(a, b) per lane: the double root of the exact sum of
// squares; lanes of `active` the test cannot vouch for take the exact integer
// computation.
inline F Hypot4(F a, F b, uint32_t active)
{
    const float64x2_t d0 = HypotRoot(vcvt_f64_f32(vget_low_f32(a)), vcvt_f64_f32(vget_low_f32(b)));
    const float64x2_t d1 = HypotRoot(vcvt_high_f64_f32(a), vcvt_high_f64_f32(b));
    F r = vcvt_high_f32_f64(vcvt_f32_f64(d0), d1);
    const U rootOk = vcombine_u32(vmovn_u64(HypotRootOk(d0)), vmovn_u64(HypotRootOk(d1)));
    // a != 0 and b != 0, true for NaN as the scalar test is.
    const F zero = vdupq_n_f32(0.0f);
    const U nonZero = vbicq_u32(vmvnq_u32(vceqq_f32(a, zero)), vceqq_f32(b, zero));
    uint32_t bad = active & ~MaskBits(vandq_u32(rootOk, nonZero)) & 0xFu;
    if (bad != 0) {
        float fa[kW], fb[kW], fr[kW];
        vst1q_f32(fa, a);
        vst1q_f32(fb, b);
        vst1q_f32(fr, r);
        while (bad != 0) {
            const int lane = __builtin_ctz(bad);
            bad &= bad - 1;
            fr[lane] = HypotDoubleRounded(fa[lane], fb[lane]);
        }
        r = vld1q_f32(fr);
    }
    return r;
}

// Largest |row[j]| over the fixed range [from, to) and its first index
// (the start, where every lane has the same line).
inline void ScanFixed(const F *row, int32_t from, int32_t to, F &maxValue, U &maxIndex)
{
    F mv = vabsq_f32(row[from]);
    U mi = vdupq_n_u32(static_cast<uint32_t>(from));
    for (int32_t j = from + 1; j < to; j++) {
        Keep(mv, mi, vabsq_f32(row[j]), vdupq_n_u32(static_cast<uint32_t>(j)));
    }
    maxValue = mv;
    maxIndex = mi;
}

// Maxima of line x (its index is line, per lane, 0..8): the largest |x[j]|
// over j > line and over j < line, each with its first index.
inline void ScanLine(const F *x, U line, F &after, U &afterIndex, F &before, U &beforeIndex)
{
    const F none = vdupq_n_f32(-1.0f);
    F hi[kN], lo[kN];
    for (int32_t j = 0; j < kN; j++) {
        const F val = vabsq_f32(x[j]);
        const U jv = vdupq_n_u32(static_cast<uint32_t>(j));
        hi[j] = Sel(none, val, vcgtq_u32(jv, line));
        lo[j] = Sel(none, val, vcgtq_u32(line, jv));
    }
    TreeMax9(hi, after, afterIndex);
    TreeMax9(lo, before, beforeIndex);
}

// One pass over count (1..4) matrices.
void JacobiPass(const float (*a)[81], int32_t count, float (*w)[9], float (*v)[81], int32_t rotationFactor)
{
    // Lanes with entries out of range go to the plain build; they and the
    // unused lanes hold zeros here and never rotate.
    uint32_t active = 0;
    for (int32_t lane = 0; lane < count; lane++) {
        if (LaneFitsVector(a[lane])) {
            active |= 1u << lane;
        } else {
            JacobiEigenFast(const_cast<float *>(a[lane]), kN, w[lane], v[lane], rotationFactor, nullptr);
        }
    }
    if (active == 0) {
        return;
    }
    const uint32_t vectorLanes = active;
    // m[i * 9 + j]: element (i, j) of every lane, from the upper triangle
    // of each (lanes not taken are not read).
    F m[kN * kN];
    F wv[kN];
    for (int32_t i = 0; i < kN; i++) {
        for (int32_t j = i; j < kN; j++) {
            float x[kW] = {0.0f, 0.0f, 0.0f, 0.0f};
            for (uint32_t bits = active; bits != 0; bits &= bits - 1) {
                const int lane = __builtin_ctz(bits);
                x[lane] = a[lane][i * kN + j];
            }
            m[i * kN + j] = m[j * kN + i] = vld1q_f32(x);
            if (i == j) {
                wv[i] = m[i * kN + i];
            }
        }
    }
    // Eigenvector rows of each lane, padded to twelve floats.
    F vr[kW][kN][3];
    for (uint32_t bits = active; bits != 0; bits &= bits - 1) {
        const int lane = __builtin_ctz(bits);
        for (int32_t i = 0; i < kN; i++) {
            float row[12] = {0.0f};
            row[i] = 1.0f;
            vr[lane][i][0] = vld1q_f32(row);
            vr[lane][i][1] = vld1q_f32(row + 4);
            vr[lane][i][2] = vld1q_f32(row + 8);
        }
    }

    // Row maxima of rows 0..7, column maxima of columns 1..8; the indices
    // are kept as the pivot they name, k * 16 + l.
    F maxR[kN - 1], maxC[kN];
    U pivR[kN - 1], pivC[kN];
    for (int32_t k = 0; k < kN - 1; k++) {
        U j;
        ScanFixed(m + k * kN, k + 1, kN, maxR[k], j);
        pivR[k] = vaddq_u32(vdupq_n_u32(static_cast<uint32_t>(k * 16)), j);
    }
    maxC[0] = vdupq_n_f32(0.0f);
    pivC[0] = vdupq_n_u32(0);
    for (int32_t l = 1; l < kN; l++) {
        U j;
        ScanFixed(m + l * kN, 0, l, maxC[l], j);
        pivC[l] = vaddq_u32(vshlq_n_u32(j, 4), vdupq_n_u32(static_cast<uint32_t>(l)));
    }

    const U signBit = vdupq_n_u32(0x80000000u);
    const U none = vdupq_n_u32(0xFFFFFFFFu);
    const F zero = vdupq_n_f32(0.0f);
    const int32_t maxIters = kN * kN * rotationFactor;
    for (int32_t iter = 0; iter < maxIters; iter++) {
        // Pivot per lane: the first largest of the row maxima 0..7 and then
        // the column maxima 1..8 (a column maximum replaces only when
        // strictly larger), as a tree over that order.
        F v0 = maxR[0], v2 = maxR[2], v4 = maxR[4], v6 = maxR[6];
        U p0 = pivR[0], p2 = pivR[2], p4 = pivR[4], p6 = pivR[6];
        Keep(v0, p0, maxR[1], pivR[1]);
        Keep(v2, p2, maxR[3], pivR[3]);
        Keep(v4, p4, maxR[5], pivR[5]);
        Keep(v6, p6, maxR[7], pivR[7]);
        F c1 = maxC[1], c3 = maxC[3], c5 = maxC[5], c7 = maxC[7];
        U q1 = pivC[1], q3 = pivC[3], q5 = pivC[5], q7 = pivC[7];
        Keep(c1, q1, maxC[2], pivC[2]);
        Keep(c3, q3, maxC[4], pivC[4]);
        Keep(c5, q5, maxC[6], pivC[6]);
        Keep(c7, q7, maxC[8], pivC[8]);
        Keep(v0, p0, v2, p2);
        Keep(v4, p4, v6, p6);
        Keep(c1, q1, c3, q3);
        Keep(c5, q5, c7, q7);
        Keep(v0, p0, v4, p4);
        Keep(c1, q1, c5, q5);
        Keep(v0, p0, c1, q1);
        const U k = vshrq_n_u32(p0, 4);
        const U l = vandq_u32(p0, vdupq_n_u32(15));

        // Lines k and l of each lane (the matrix is symmetric: element i of
        // line k is (i, k), found among the nine of line i).
        const IndexBits kBits(k), lBits(l);
        F rk[kN], rl[kN];
        for (int32_t i = 0; i < kN; i++) {
            rk[i] = Pick9At(m, i, kBits);
            rl[i] = Pick9At(m, i, lBits);
        }
        const F p = Pick9(rk, lBits);
        const uint32_t stopped = active & MaskBits(vcleq_f32(vabsq_f32(p), vdupq_n_f32(2.220446e-16f)));
        const U act = BitsMask(active & ~stopped);
        if (stopped != 0) {
            active &= ~stopped;
            if (active == 0) {
                break;
            }
            // A stopped lane's matrix is never read again: zeros keep its
            // idle arithmetic clear of subnormal operands, which some cores
            // handle slowly.
            for (int32_t i = 0; i < kN * kN; i++) {
                m[i] = And(act, m[i]);
            }
            for (int32_t i = 0; i < kN; i++) {
                rk[i] = And(act, rk[i]);
                rl[i] = And(act, rl[i]);
            }
        }
        // Stopped lanes match no line: nothing of theirs is written.
        const U kA = SelU(none, k, act), lA = SelU(none, l, act);
        U eqK[kN], eqL[kN];
        for (int32_t r = 0; r < kN; r++) {
            eqK[r] = EqI(kA, static_cast<uint32_t>(r));
            eqL[r] = EqI(lA, static_cast<uint32_t>(r));
        }

        const F wk = Pick9(wv, kBits), wl = Pick9(wv, lBits);
        const F y = vmulq_f32(vsubq_f32(wl, wk), vdupq_n_f32(0.5f));
        F t = vaddq_f32(vabsq_f32(y), Hypot4(p, y, active));
        F s = Hypot4(p, t, active);
        F c = vdivq_f32(t, s);
        s = vdivq_f32(p, s);
        t = vmulq_f32(p, vdivq_f32(p, t));
        const U flip = vandq_u32(vcltq_f32(y, zero), signBit);
        s = vreinterpretq_f32_u32(veorq_u32(vreinterpretq_u32_f32(s), flip));
        t = vreinterpretq_f32_u32(veorq_u32(vreinterpretq_u32_f32(t), flip));
        // Stopped and unused lanes rotate their zeros by the identity.
        c = Sel(vdupq_n_f32(1.0f), c, act);
        s = And(act, s);
        for (int32_t r = 0; r < kN; r++) {
            F x = wv[r];
            x = Sel(x, vsubq_f32(x, t), eqK[r]);
            x = Sel(x, vaddq_f32(x, t), eqL[r]);
            wv[r] = x;
        }

        F nk[kN], nl[kN];
        for (int32_t i = 0; i < kN; i++) {
            const F a0 = rk[i], b0 = rl[i];
            nk[i] = AndNot(eqL[i], vsubq_f32(vmulq_f32(c, a0), vmulq_f32(s, b0)));
            nl[i] = AndNot(eqK[i], vaddq_f32(vmulq_f32(s, a0), vmulq_f32(c, b0)));
        }
        // Lines k and l back above the diagonal (the diagonal is never read;
        // below it the matrix keeps its start, which nothing reads either).
        for (int32_t r = 0; r < kN; r++) {
            for (int32_t i = r + 1; i < kN; i++) {
                F x = m[r * kN + i];
                x = Sel(x, nl[r], eqL[i]);
                x = Sel(x, nk[r], eqK[i]);
                x = Sel(x, nl[i], eqL[r]);
                x = Sel(x, nk[i], eqK[r]);
                m[r * kN + i] = x;
            }
        }

        // Eigenvector rows k and l of each lane that rotated.
        float cs[kW], ss[kW];
        uint32_t ks[kW], ls[kW];
        vst1q_f32(cs, c);
        vst1q_f32(ss, s);
        vst1q_u32(ks, k);
        vst1q_u32(ls, l);
        for (uint32_t bits = active; bits != 0; bits &= bits - 1) {
            const int lane = __builtin_ctz(bits);
            F *vk = vr[lane][ks[lane]], *vl = vr[lane][ls[lane]];
            const F cl = vdupq_n_f32(cs[lane]), sl = vdupq_n_f32(ss[lane]);
            for (int32_t h = 0; h < 3; h++) {
                const F a0 = vk[h], b0 = vl[h];
                vk[h] = vsubq_f32(vmulq_f32(cl, a0), vmulq_f32(sl, b0));
                vl[h] = vaddq_f32(vmulq_f32(sl, a0), vmulq_f32(cl, b0));
            }
        }

        // Maxima of rows and columns k and l (k < l: row k always has a row
        // maximum, row l a column maximum; the others are not written).
        F rowK, colK, rowL, colL;
        U rowKj, colKj, rowLj, colLj;
        ScanLine(nk, k, rowK, rowKj, colK, colKj);
        ScanLine(nl, l, rowL, rowLj, colL, colLj);
        const U k16 = vshlq_n_u32(k, 4), l16 = vshlq_n_u32(l, 4);
        const U rowKp = vaddq_u32(k16, rowKj), rowLp = vaddq_u32(l16, rowLj);
        const U colKp = vaddq_u32(vshlq_n_u32(colKj, 4), k);
        const U colLp = vaddq_u32(vshlq_n_u32(colLj, 4), l);
        for (int32_t r = 0; r < kN - 1; r++) {
            maxR[r] = Sel(Sel(maxR[r], rowK, eqK[r]), rowL, eqL[r]);
            pivR[r] = SelU(SelU(pivR[r], rowKp, eqK[r]), rowLp, eqL[r]);
        }
        for (int32_t r = 1; r < kN; r++) {
            maxC[r] = Sel(Sel(maxC[r], colK, eqK[r]), colL, eqL[r]);
            pivC[r] = SelU(SelU(pivC[r], colKp, eqK[r]), colLp, eqL[r]);
        }
    }
    float wf[kN][kW];
    for (int32_t i = 0; i < kN; i++) {
        vst1q_f32(wf[i], wv[i]);
    }
    for (uint32_t bits = vectorLanes; bits != 0; bits &= bits - 1) {
        const int lane = __builtin_ctz(bits);
        for (int32_t i = 0; i < kN; i++) {
            w[lane][i] = wf[i][lane];
            vst1q_f32(v[lane] + i * kN, vr[lane][i][0]);
            vst1q_f32(v[lane] + i * kN + 4, vr[lane][i][1]);
            v[lane][i * kN + 8] = vgetq_lane_f32(vr[lane][i][2], 0);
        }
        SortEigen(w[lane], v[lane], kN);
    }
}

} // namespace

void HypotFLanesNeon(const float *a, const float *b, float *out)
{
    for (int32_t i = 0; i < kJacobiLanes; i += kW) {
        vst1q_f32(out + i, Hypot4(vld1q_f32(a + i), vld1q_f32(b + i), 0xFu));
    }
}

void JacobiEigenLanesNeon(const float (*a)[81], int32_t count, float (*w)[9], float (*v)[81], int32_t rotationFactor)
{
    if (count > kJacobiLanes) {
        count = kJacobiLanes;
    }
    for (int32_t first = 0; first < count; first += kW) {
        const int32_t n = count - first < kW ? count - first : kW;
        JacobiPass(a + first, n, w + first, v + first, rotationFactor);
    }
}

} // namespace orb

#endif
