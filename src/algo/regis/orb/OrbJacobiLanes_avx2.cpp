// Eight Jacobi eigen-decompositions in the lanes of AVX2 registers. The
// matrices are kept whole and lane-interleaved (element (i, j) of every lane
// in one register), so the pivot search, the rotation coefficients and the
// rescans of the maxima run for all lanes at once; each lane picks its own
// lines k and l by blends on its index bits and writes them back by blends
// under its own masks. The eigenvectors are only ever rotated as rows, so
// each lane rotates its own rows of the output in place.
//
// The searches for the largest magnitude run as trees instead of the plain
// build's left-to-right scans. Both give the first position of the largest
// value as long as no value is NaN; a lane is only taken when its entries
// are finite and small enough that no rotation can make one (any other lane
// runs the plain build).

#if defined(__x86_64__)

#include <immintrin.h>

#include <cmath>
#include <cstdint>

#include "OrbHypot.h"
#include "OrbJacobi.h"
#include "OrbJacobiLanes.h"

namespace orb {
namespace {

constexpr int32_t kN = 9;
constexpr int32_t kL = kJacobiLanes;

inline __m256 Abs(__m256 x) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), x); }
// mask ? b : a, per lane.
inline __m256 Sel(__m256 a, __m256 b, __m256 mask) { return _mm256_blendv_ps(a, b, mask); }
inline __m256i SelI(__m256i a, __m256i b, __m256 mask)
{
    return _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b), mask));
}
inline __m256 AsMask(__m256i m) { return _mm256_castsi256_ps(m); }
inline __m256 EqI(__m256i a, int32_t b) { return AsMask(_mm256_cmpeq_epi32(a, _mm256_set1_epi32(b))); }
// a > b as 32-bit integers.
inline __m256 GtI(__m256i a, __m256i b) { return AsMask(_mm256_cmpgt_epi32(a, b)); }

// Bit b of each lane's index in the sign bit, which is what the blends read.
struct IndexBits {
    __m256 b0, b1, b2, b3;
    explicit IndexBits(__m256i index)
        : b0(_mm256_castsi256_ps(_mm256_slli_epi32(index, 31))),
          b1(_mm256_castsi256_ps(_mm256_slli_epi32(index, 30))),
          b2(_mm256_castsi256_ps(_mm256_slli_epi32(index, 29))),
          b3(_mm256_castsi256_ps(_mm256_slli_epi32(index, 28)))
    {
    }
};

// x[index] per lane, index in 0..8, by a tree of blends. Plain loads of what
// the last rotation stored: a gather there waits until the stores have
// reached the cache, which costs more than the blends.
inline __m256 Pick9(const __m256 *x, const IndexBits &bits)
{
    const __m256 s01 = Sel(x[0], x[1], bits.b0), s23 = Sel(x[2], x[3], bits.b0);
    const __m256 s45 = Sel(x[4], x[5], bits.b0), s67 = Sel(x[6], x[7], bits.b0);
    const __m256 s03 = Sel(s01, s23, bits.b1), s47 = Sel(s45, s67, bits.b1);
    return Sel(Sel(s03, s47, bits.b2), x[8], bits.b3);
}

inline __m256 Pick9At(const __m256 *m, int32_t i, const IndexBits &bits)
{
    // Element (i, r) of the symmetric matrix, stored above the diagonal. The
    // diagonal element is picked only as element k of line k (or l of l),
    // which no rotation result that is kept depends on: zero there.
    auto at = [m, i](int32_t r) -> __m256 {
        return r > i ? m[i * kN + r] : r < i ? m[r * kN + i] : _mm256_setzero_ps();
    };
    const __m256 s01 = Sel(at(0), at(1), bits.b0), s23 = Sel(at(2), at(3), bits.b0);
    const __m256 s45 = Sel(at(4), at(5), bits.b0), s67 = Sel(at(6), at(7), bits.b0);
    const __m256 s03 = Sel(s01, s23, bits.b1), s47 = Sel(s45, s67, bits.b1);
    return Sel(Sel(s03, s47, bits.b2), at(8), bits.b3);
}

// The same pick by one-hot masks (eq[r]: index == r): and/or run on every
// vector port, the blends on two; picking one line each way balances them.
inline __m256 Pick9AtOneHot(const __m256 *m, int32_t i, const __m256 *eq)
{
    __m256 acc = _mm256_setzero_ps();
    for (int32_t r = 0; r < kN; r++) {
        if (r != i) {
            acc = _mm256_or_ps(acc, _mm256_and_ps(eq[r], r > i ? m[i * kN + r] : m[r * kN + i]));
        }
    }
    return acc;
}

// The larger of two (value, index) candidates, the left one on ties: with
// the left candidate earlier in scan order, a tree of these gives the scan's
// first largest value (no NaN among the values).
inline void Keep(__m256 &v, __m256i &i, __m256 rv, __m256i ri)
{
    // Magnitudes and the marks below them order as their bits do as
    // integers; the integer compare runs on more ports than the float one.
    const __m256 larger = GtI(_mm256_castps_si256(rv), _mm256_castps_si256(v));
    v = Sel(v, rv, larger);
    i = SelI(i, ri, larger);
}

// Largest of the nine x[j] per lane and its first index; the caller has put
// all bits set (a negative integer) where j lies outside the lane's range
// (every value inside is >= 0 and at least one is inside).
inline void TreeMax9(const __m256 *x, __m256 &value, __m256i &index)
{
    __m256 v0 = x[0], v2 = x[2], v4 = x[4], v6 = x[6];
    __m256i i0 = _mm256_set1_epi32(0), i2 = _mm256_set1_epi32(2), i4 = _mm256_set1_epi32(4),
            i6 = _mm256_set1_epi32(6);
    Keep(v0, i0, x[1], _mm256_set1_epi32(1));
    Keep(v2, i2, x[3], _mm256_set1_epi32(3));
    Keep(v4, i4, x[5], _mm256_set1_epi32(5));
    Keep(v6, i6, x[7], _mm256_set1_epi32(7));
    Keep(v0, i0, v2, i2);
    Keep(v4, i4, v6, i6);
    Keep(v0, i0, v4, i4);
    Keep(v0, i0, x[8], _mm256_set1_epi32(8));
    value = v0;
    index = i0;
}

// Four lanes of the exact hypot test of HypotFFast: the double root and the
// lanes it is known to round like the correctly rounded length.
inline __m128 HypotHalf(__m128 a, __m128 b, int &okBits)
{
    const __m256d da = _mm256_cvtps_pd(a), db = _mm256_cvtps_pd(b);
    const __m256d d = _mm256_sqrt_pd(_mm256_add_pd(_mm256_mul_pd(da, da), _mm256_mul_pd(db, db)));
    const __m256i bits = _mm256_castpd_si256(d);
    const __m256i exponent = _mm256_srli_epi64(bits, 52);
    const __m256i inRange = _mm256_and_si256(_mm256_cmpgt_epi64(exponent, _mm256_set1_epi64x(1023 - 127)),
                                             _mm256_cmpgt_epi64(_mm256_set1_epi64x(1023 + 127), exponent));
    const __m256i low = _mm256_sub_epi64(_mm256_and_si256(bits, _mm256_set1_epi64x(0x1FFFFFFF)),
                                         _mm256_set1_epi64x(0x10000000));
    const __m256i far = _mm256_or_si256(_mm256_cmpgt_epi64(low, _mm256_set1_epi64x(1024)),
                                        _mm256_cmpgt_epi64(_mm256_set1_epi64x(-1024), low));
    okBits = _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_and_si256(inRange, far)));
    return _mm256_cvtpd_ps(d);
}

// HypotDoubleRounded(a, b) per lane; lanes of `active` the vector test
// cannot vouch for take the exact integer computation.
inline __m256 Hypot8(__m256 a, __m256 b, uint32_t active)
{
    int okLo, okHi;
    const __m128 lo = HypotHalf(_mm256_castps256_ps128(a), _mm256_castps256_ps128(b), okLo);
    const __m128 hi = HypotHalf(_mm256_extractf128_ps(a, 1), _mm256_extractf128_ps(b, 1), okHi);
    __m256 r = _mm256_set_m128(hi, lo);
    const __m256 zero = _mm256_setzero_ps();
    const uint32_t nonZero = static_cast<uint32_t>(
        _mm256_movemask_ps(_mm256_and_ps(_mm256_cmp_ps(a, zero, _CMP_NEQ_UQ), _mm256_cmp_ps(b, zero, _CMP_NEQ_UQ))));
    const uint32_t ok = static_cast<uint32_t>(okLo | (okHi << 4)) & nonZero;
    uint32_t bad = active & ~ok & 0xFFu;
    if (bad != 0) {
        alignas(32) float fa[kL], fb[kL], fr[kL];
        _mm256_store_ps(fa, a);
        _mm256_store_ps(fb, b);
        _mm256_store_ps(fr, r);
        while (bad != 0) {
            const int lane = __builtin_ctz(bad);
            bad &= bad - 1;
            fr[lane] = HypotDoubleRounded(fa[lane], fb[lane]);
        }
        r = _mm256_load_ps(fr);
    }
    return r;
}

// Largest |row[j]| over the fixed range [from, to) and its first index
// (the start, where every lane has the same line).
inline void ScanFixed(const __m256 *row, int32_t from, int32_t to, __m256 &maxValue, __m256i &maxIndex)
{
    __m256 mv = Abs(row[from]);
    __m256i mi = _mm256_set1_epi32(from);
    for (int32_t j = from + 1; j < to; j++) {
        Keep(mv, mi, Abs(row[j]), _mm256_set1_epi32(j));
    }
    maxValue = mv;
    maxIndex = mi;
}

// Maxima of line x (its index is line, per lane): the largest |x[j]| over
// j > line and over j < line, each with its first index.
inline void ScanLine(const __m256 *x, __m256i line, __m256 &after, __m256i &afterIndex, __m256 &before,
                     __m256i &beforeIndex)
{
    const __m256i linePlus1 = _mm256_add_epi32(line, _mm256_set1_epi32(1));
    __m256 hi[kN], lo[kN];
    for (int32_t j = 0; j < kN; j++) {
        const __m256 val = Abs(x[j]);
        // j <= line and j >= line.
        hi[j] = _mm256_or_ps(val, GtI(linePlus1, _mm256_set1_epi32(j)));
        lo[j] = _mm256_or_ps(val, GtI(_mm256_set1_epi32(j + 1), line));
    }
    TreeMax9(hi, after, afterIndex);
    TreeMax9(lo, before, beforeIndex);
}

// The eigenvector rows k and l of each lane that took a rotation, rotated
// lane by lane (each lane has its own rows).
struct PendingRows {
    alignas(32) float c[kL];
    alignas(32) float s[kL];
    alignas(32) int32_t k[kL];
    alignas(32) int32_t l[kL];
    uint32_t lanes;
};

inline void RotateRows(__m256 (*vr)[kN][2], PendingRows &pend)
{
    for (uint32_t bits = pend.lanes; bits != 0; bits &= bits - 1) {
        const int lane = __builtin_ctz(bits);
        __m256 *vk = vr[lane][pend.k[lane]], *vl = vr[lane][pend.l[lane]];
        const __m256 cl = _mm256_broadcast_ss(pend.c + lane), sl = _mm256_broadcast_ss(pend.s + lane);
        const __m256 a0 = vk[0], b0 = vl[0], a1 = vk[1], b1 = vl[1];
        vk[0] = _mm256_sub_ps(_mm256_mul_ps(cl, a0), _mm256_mul_ps(sl, b0));
        vl[0] = _mm256_add_ps(_mm256_mul_ps(sl, a0), _mm256_mul_ps(cl, b0));
        vk[1] = _mm256_sub_ps(_mm256_mul_ps(cl, a1), _mm256_mul_ps(sl, b1));
        vl[1] = _mm256_add_ps(_mm256_mul_ps(sl, a1), _mm256_mul_ps(cl, b1));
    }
    pend.lanes = 0;
}

} // namespace

void HypotFLanesAvx2(const float *a, const float *b, float *out)
{
    _mm256_storeu_ps(out, Hypot8(_mm256_loadu_ps(a), _mm256_loadu_ps(b), 0xFFu));
}

namespace {

// One batch of eight decompositions: the lane-interleaved matrices, the
// eigenvalues, the row and column maxima (indices kept as the pivot they
// name, k * 16 + l) and each lane's eigenvector rows, padded to sixteen
// floats.
struct Batch {
    __m256 m[kN * kN];
    __m256 wv[kN];
    // Row maxima of rows 0..7, column maxima of columns 1..8.
    __m256 maxR[kN - 1], maxC[kN];
    __m256i pivR[kN - 1], pivC[kN];
    __m256 vr[kL][kN][2];
    PendingRows pend;
    uint32_t active;       // lanes still rotating
    uint32_t vectorLanes;  // lanes the vector build took
};

inline __m256 LaneMask(uint32_t lanes)
{
    const __m256i laneBits = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
    return AsMask(_mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(static_cast<int32_t>(lanes)), laneBits),
                                     laneBits));
}

// Lanes with entries out of range go to the plain build here; they and the
// unused lanes hold zeros in the batch and never rotate.
void Setup(Batch &bt, const float (*a)[81], int32_t count, float (*w)[9], float (*v)[81], int32_t rotationFactor)
{
    uint32_t active = 0;
    for (int32_t lane = 0; lane < count; lane++) {
        if (LaneFitsVector(a[lane])) {
            active |= 1u << lane;
        } else {
            JacobiEigenFast(const_cast<float *>(a[lane]), kN, w[lane], v[lane], rotationFactor, nullptr);
        }
    }
    bt.active = active;
    bt.vectorLanes = active;
    bt.pend.lanes = 0;
    if (active == 0) {
        return;
    }
    // The whole symmetric matrix at the start; later only the upper
    // triangle is kept (lanes not taken are not read).
    const __m256i laneRows = _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(kN * kN));
    const __m256 taken = LaneMask(active);
    for (int32_t i = 0; i < kN; i++) {
        for (int32_t j = i; j < kN; j++) {
            const __m256 x = _mm256_mask_i32gather_ps(_mm256_setzero_ps(), a[0] + i * kN + j, laneRows, taken, 4);
            bt.m[i * kN + j] = x;
            bt.m[j * kN + i] = x;
            if (i == j) {
                bt.wv[i] = x;
            }
        }
    }
    for (uint32_t bits = active; bits != 0; bits &= bits - 1) {
        const int lane = __builtin_ctz(bits);
        for (int32_t i = 0; i < kN; i++) {
            alignas(32) float row[16] = {0};
            row[i] = 1.0f;
            bt.vr[lane][i][0] = _mm256_load_ps(row);
            bt.vr[lane][i][1] = _mm256_load_ps(row + 8);
        }
    }
    for (int32_t k = 0; k < kN - 1; k++) {
        __m256i j;
        ScanFixed(bt.m + k * kN, k + 1, kN, bt.maxR[k], j);
        bt.pivR[k] = _mm256_add_epi32(_mm256_set1_epi32(k * 16), j);
    }
    bt.maxC[0] = _mm256_setzero_ps();
    bt.pivC[0] = _mm256_setzero_si256();
    for (int32_t l = 1; l < kN; l++) {
        __m256i j;
        ScanFixed(bt.m + l * kN, 0, l, bt.maxC[l], j);
        bt.pivC[l] = _mm256_add_epi32(_mm256_slli_epi32(j, 4), _mm256_set1_epi32(l));
    }
}

// Pivot per lane: the first largest of the row maxima 0..7 and then the
// column maxima 1..8 (a column maximum replaces only when strictly larger),
// as a tree over that order.
inline void Pivot(const Batch &bt, __m256i &k, __m256i &l)
{
    __m256 v0 = bt.maxR[0], v2 = bt.maxR[2], v4 = bt.maxR[4], v6 = bt.maxR[6];
    __m256i p0 = bt.pivR[0], p2 = bt.pivR[2], p4 = bt.pivR[4], p6 = bt.pivR[6];
    Keep(v0, p0, bt.maxR[1], bt.pivR[1]);
    Keep(v2, p2, bt.maxR[3], bt.pivR[3]);
    Keep(v4, p4, bt.maxR[5], bt.pivR[5]);
    Keep(v6, p6, bt.maxR[7], bt.pivR[7]);
    __m256 c1 = bt.maxC[1], c3 = bt.maxC[3], c5 = bt.maxC[5], c7 = bt.maxC[7];
    __m256i q1 = bt.pivC[1], q3 = bt.pivC[3], q5 = bt.pivC[5], q7 = bt.pivC[7];
    Keep(c1, q1, bt.maxC[2], bt.pivC[2]);
    Keep(c3, q3, bt.maxC[4], bt.pivC[4]);
    Keep(c5, q5, bt.maxC[6], bt.pivC[6]);
    Keep(c7, q7, bt.maxC[8], bt.pivC[8]);
    Keep(v0, p0, v2, p2);
    Keep(v4, p4, v6, p6);
    Keep(c1, q1, c3, q3);
    Keep(c5, q5, c7, q7);
    Keep(v0, p0, v4, p4);
    Keep(c1, q1, c5, q5);
    Keep(v0, p0, c1, q1);
    k = _mm256_srli_epi32(p0, 4);
    l = _mm256_and_si256(p0, _mm256_set1_epi32(15));
}

// One rotation of every lane still rotating; false once none is left (the
// step then ends at its stop test).
bool Step(Batch &bt)
{
    const __m256 signBit = _mm256_set1_ps(-0.0f);
    const __m256i none = _mm256_set1_epi32(-1);

    __m256i k, l;
    Pivot(bt, k, l);

    // Lines k and l of each lane (the matrix is symmetric: element i of
    // line k is (i, k), found among the nine of line i).
    const IndexBits kBits(k), lBits(l);
    __m256 rk[kN], rl[kN], eqL0[kN];
    for (int32_t r = 0; r < kN; r++) {
        eqL0[r] = EqI(l, r);
    }
    for (int32_t i = 0; i < kN; i++) {
        rk[i] = Pick9At(bt.m, i, kBits);
        rl[i] = Pick9AtOneHot(bt.m, i, eqL0);
    }
    const __m256 p = Pick9(rk, lBits);
    const __m256 stop = _mm256_cmp_ps(Abs(p), _mm256_set1_ps(2.220446e-16f), _CMP_LE_OQ);
    const uint32_t stopped = bt.active & static_cast<uint32_t>(_mm256_movemask_ps(stop));
    const __m256 act = LaneMask(bt.active & ~stopped);
    if (stopped != 0) {
        bt.active &= ~stopped;
        if (bt.active == 0) {
            return false;
        }
        // A stopped lane's matrix is never read again: zeros keep its idle
        // arithmetic clear of subnormal operands, which cost the other
        // lanes dearly.
        for (int32_t i = 0; i < kN * kN; i++) {
            bt.m[i] = _mm256_and_ps(act, bt.m[i]);
        }
        for (int32_t i = 0; i < kN; i++) {
            rk[i] = _mm256_and_ps(act, rk[i]);
            rl[i] = _mm256_and_ps(act, rl[i]);
        }
    }
    // Stopped lanes match no line: nothing of theirs is written.
    __m256 eqK[kN], eqL[kN];
    const __m256i kA = SelI(none, k, act), lA = SelI(none, l, act);
    for (int32_t r = 0; r < kN; r++) {
        eqK[r] = EqI(kA, r);
        eqL[r] = EqI(lA, r);
    }

    const __m256 wk = Pick9(bt.wv, kBits), wl = Pick9(bt.wv, lBits);
    const __m256 y = _mm256_mul_ps(_mm256_sub_ps(wl, wk), _mm256_set1_ps(0.5f));
    __m256 t = _mm256_add_ps(Abs(y), Hypot8(p, y, bt.active));
    __m256 s = Hypot8(p, t, bt.active);
    __m256 c = _mm256_div_ps(t, s);
    s = _mm256_div_ps(p, s);
    t = _mm256_mul_ps(p, _mm256_div_ps(p, t));
    const __m256 flip = _mm256_and_ps(_mm256_cmp_ps(y, _mm256_setzero_ps(), _CMP_LT_OQ), signBit);
    s = _mm256_xor_ps(s, flip);
    t = _mm256_xor_ps(t, flip);
    RotateRows(bt.vr, bt.pend);
    // Stopped and unused lanes rotate their zeros by the identity.
    c = Sel(_mm256_set1_ps(1.0f), c, act);
    s = _mm256_and_ps(act, s);
    // x - 0 is x for every x, and x - (-t) is x + t.
    const __m256 negT = _mm256_xor_ps(t, signBit);
    for (int32_t r = 0; r < kN; r++) {
        bt.wv[r] = _mm256_sub_ps(_mm256_sub_ps(bt.wv[r], _mm256_and_ps(eqK[r], t)), _mm256_and_ps(eqL[r], negT));
    }

    __m256 nk[kN], nl[kN];
    for (int32_t i = 0; i < kN; i++) {
        const __m256 a0 = rk[i], b0 = rl[i];
        nk[i] = _mm256_andnot_ps(eqL[i], _mm256_sub_ps(_mm256_mul_ps(c, a0), _mm256_mul_ps(s, b0)));
        nl[i] = _mm256_andnot_ps(eqK[i], _mm256_add_ps(_mm256_mul_ps(s, a0), _mm256_mul_ps(c, b0)));
    }
    // Lines k and l back above the diagonal (the diagonal is never read;
    // below it the matrix keeps its start, which nothing reads either).
    for (int32_t r = 0; r < kN; r++) {
        for (int32_t i = r + 1; i < kN; i++) {
            __m256 x = bt.m[r * kN + i];
            x = Sel(x, nl[r], eqL[i]);
            x = Sel(x, nk[r], eqK[i]);
            x = Sel(x, nl[i], eqL[r]);
            x = Sel(x, nk[i], eqK[r]);
            bt.m[r * kN + i] = x;
        }
    }

    // The eigenvector rows of this rotation wait for the next step, where
    // they fill the wait on that step's rotation lengths.
    _mm256_store_ps(bt.pend.c, c);
    _mm256_store_ps(bt.pend.s, s);
    _mm256_store_si256(reinterpret_cast<__m256i *>(bt.pend.k), k);
    _mm256_store_si256(reinterpret_cast<__m256i *>(bt.pend.l), l);
    bt.pend.lanes = bt.active;

    // Maxima of rows and columns k and l (k < l: row k always has a row
    // maximum, row l a column maximum; the others are not written).
    __m256 rowK, colK, rowL, colL;
    __m256i rowKj, colKj, rowLj, colLj;
    ScanLine(nk, k, rowK, rowKj, colK, colKj);
    ScanLine(nl, l, rowL, rowLj, colL, colLj);
    const __m256i k16 = _mm256_slli_epi32(k, 4), l16 = _mm256_slli_epi32(l, 4);
    const __m256i rowKp = _mm256_add_epi32(k16, rowKj), rowLp = _mm256_add_epi32(l16, rowLj);
    const __m256i colKp = _mm256_add_epi32(_mm256_slli_epi32(colKj, 4), k);
    const __m256i colLp = _mm256_add_epi32(_mm256_slli_epi32(colLj, 4), l);
    for (int32_t r = 0; r < kN - 1; r++) {
        bt.maxR[r] = Sel(Sel(bt.maxR[r], rowK, eqK[r]), rowL, eqL[r]);
        bt.pivR[r] = SelI(SelI(bt.pivR[r], rowKp, eqK[r]), rowLp, eqL[r]);
    }
    for (int32_t r = 1; r < kN; r++) {
        bt.maxC[r] = Sel(Sel(bt.maxC[r], colK, eqK[r]), colL, eqL[r]);
        bt.pivC[r] = SelI(SelI(bt.pivC[r], colKp, eqK[r]), colLp, eqL[r]);
    }
    return true;
}

// The rows of the last rotation, then eigenvalues and vectors per lane in
// the order of SortEigen.
void Finish(Batch &bt, float (*w)[9], float (*v)[81])
{
    RotateRows(bt.vr, bt.pend);
    alignas(32) float wf[kN][kL];
    for (int32_t i = 0; i < kN; i++) {
        _mm256_store_ps(wf[i], bt.wv[i]);
    }
    for (uint32_t bits = bt.vectorLanes; bits != 0; bits &= bits - 1) {
        const int lane = __builtin_ctz(bits);
        for (int32_t i = 0; i < kN; i++) {
            w[lane][i] = wf[i][lane];
            _mm256_storeu_ps(v[lane] + i * kN, bt.vr[lane][i][0]);
            v[lane][i * kN + 8] = _mm256_cvtss_f32(bt.vr[lane][i][1]);
        }
        SortEigen(w[lane], v[lane], kN);
    }
}

} // namespace

void JacobiEigenLanesAvx2(const float (*a)[81], int32_t count, float (*w)[9], float (*v)[81], int32_t rotationFactor)
{
    if (count <= 0) {
        return;
    }
    if (count > kL) {
        count = kL;
    }
    Batch bt;
    Setup(bt, a, count, w, v, rotationFactor);
    if (bt.active == 0) {
        return;
    }
    const int32_t maxIters = kN * kN * rotationFactor;
    for (int32_t iter = 0; iter < maxIters; iter++) {
        if (!Step(bt)) {
            break;
        }
    }
    Finish(bt, w, v);
}

} // namespace orb

#endif
