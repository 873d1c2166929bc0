// Eight Jacobi eigen-decompositions in the lanes of AVX2 registers. The
// matrices are kept whole and lane-interleaved (element (i, j) of every lane
// in one register), so the pivot search, the rotation coefficients and the
// rescans of the maxima run for all lanes at once; each lane reads its own
// lines k and l by gathers and writes them back by blends under its own
// masks. The eigenvectors are only ever rotated as rows, so each lane rotates
// its own rows of the output in place.

#if defined(__x86_64__)

#include <immintrin.h>

#include <cmath>
#include <cstdint>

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

// Four lanes of the exact hypot test of HypotFFast: the double root and the
// lanes it is known to round like the library's hypot.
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

// static_cast<float>(std::hypot(double(a), double(b))) per lane; lanes of
// `active` the vector test cannot vouch for take the library call.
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
            fr[lane] = static_cast<float>(std::hypot(static_cast<double>(fa[lane]), static_cast<double>(fb[lane])));
        }
        r = _mm256_load_ps(fr);
    }
    return r;
}

// Largest |x[j]| over j in [from, 9) per lane, first index on ties, the
// first valid value taken unconditionally (from >= first).
inline void ScanTail(const __m256 *x, int32_t first, __m256i from, __m256 &maxValue, __m256i &maxIndex)
{
    __m256 mv = Abs(x[first]);
    __m256i mi = _mm256_set1_epi32(first);
    for (int32_t j = first + 1; j < kN; j++) {
        const __m256 val = Abs(x[j]);
        const __m256i jv = _mm256_set1_epi32(j);
        const __m256 start = AsMask(_mm256_cmpeq_epi32(from, jv));
        const __m256 after = GtI(jv, from);
        // from > j: not yet valid; j == from: taken unconditionally.
        const __m256 take = _mm256_or_ps(start, _mm256_and_ps(after, _mm256_cmp_ps(mv, val, _CMP_LT_OQ)));
        mv = Sel(mv, val, take);
        mi = SelI(mi, _mm256_set1_epi32(j), take);
    }
    maxValue = mv;
    maxIndex = mi;
}

// Largest |x[j]| over j in [0, to) per lane (to >= 1 where it is used).
inline void ScanHead(const __m256 *x, __m256i to, __m256 &maxValue, __m256i &maxIndex)
{
    __m256 mv = Abs(x[0]);
    __m256i mi = _mm256_setzero_si256();
    for (int32_t j = 1; j < kN - 1; j++) {
        const __m256 val = Abs(x[j]);
        const __m256 take = _mm256_and_ps(GtI(to, _mm256_set1_epi32(j)), _mm256_cmp_ps(mv, val, _CMP_LT_OQ));
        mv = Sel(mv, val, take);
        mi = SelI(mi, _mm256_set1_epi32(j), take);
    }
    maxValue = mv;
    maxIndex = mi;
}

// Same scans over a whole fixed range (the start, where every lane has the
// same line).
inline void ScanFixed(const __m256 *row, int32_t from, int32_t to, __m256 &maxValue, __m256i &maxIndex)
{
    __m256 mv = Abs(row[from]);
    __m256i mi = _mm256_set1_epi32(from);
    for (int32_t j = from + 1; j < to; j++) {
        const __m256 val = Abs(row[j]);
        const __m256 take = _mm256_cmp_ps(mv, val, _CMP_LT_OQ);
        mv = Sel(mv, val, take);
        mi = SelI(mi, _mm256_set1_epi32(j), take);
    }
    maxValue = mv;
    maxIndex = mi;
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
    // m[i * 9 + j]: element (i, j) of every lane; unused lanes hold zeros
    // and stay frozen.
    alignas(32) float mf[kN * kN][kL];
    alignas(32) float wf[kN][kL];
    for (int32_t i = 0; i < kN; i++) {
        for (int32_t j = i; j < kN; j++) {
            for (int32_t lane = 0; lane < kL; lane++) {
                const float x = lane < count ? a[lane][i * kN + j] : 0.0f;
                mf[i * kN + j][lane] = x;
                mf[j * kN + i][lane] = x;
            }
        }
        for (int32_t lane = 0; lane < kL; lane++) {
            wf[i][lane] = lane < count ? a[lane][i * kN + i] : 0.0f;
        }
    }
    for (int32_t lane = 0; lane < count; lane++) {
        for (int32_t i = 0; i < kN * kN; i++) {
            v[lane][i] = 0.0f;
        }
        for (int32_t i = 0; i < kN; i++) {
            v[lane][i * kN + i] = 1.0f;
        }
    }
    __m256 *m = reinterpret_cast<__m256 *>(mf);
    __m256 wv[kN];
    for (int32_t i = 0; i < kN; i++) {
        wv[i] = _mm256_load_ps(wf[i]);
    }

    __m256 maxR[kN - 1], maxC[kN];
    __m256i indR[kN - 1], indC[kN];
    for (int32_t k = 0; k < kN - 1; k++) {
        ScanFixed(m + k * kN, k + 1, kN, maxR[k], indR[k]);
    }
    maxC[0] = _mm256_setzero_ps();
    indC[0] = _mm256_setzero_si256();
    for (int32_t k = 1; k < kN; k++) {
        ScanFixed(m + k * kN, 0, k, maxC[k], indC[k]);
    }

    const __m256i laneIndex = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i laneBits = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
    const __m256 signBit = _mm256_set1_ps(-0.0f);
    const __m256i none = _mm256_set1_epi32(-1);
    uint32_t active = (1u << count) - 1u;
    const int32_t maxIters = kN * kN * rotationFactor;
    for (int32_t iter = 0; iter < maxIters; iter++) {
        // Pivot per lane: rows first, then a column maximum only when
        // strictly larger.
        __m256 mv = maxR[0];
        __m256i k = _mm256_setzero_si256();
        __m256i l = indR[0];
        for (int32_t i = 1; i < kN - 1; i++) {
            const __m256 larger = _mm256_cmp_ps(mv, maxR[i], _CMP_LT_OQ);
            mv = Sel(mv, maxR[i], larger);
            k = SelI(k, _mm256_set1_epi32(i), larger);
            l = SelI(l, indR[i], larger);
        }
        for (int32_t i = 1; i < kN; i++) {
            const __m256 larger = _mm256_cmp_ps(mv, maxC[i], _CMP_LT_OQ);
            mv = Sel(mv, maxC[i], larger);
            k = SelI(k, indC[i], larger);
            l = SelI(l, _mm256_set1_epi32(i), larger);
        }
        // Lines k and l of each lane: element (k, i) at k * 72 + i * 8 + lane.
        const __m256i kRow = _mm256_add_epi32(_mm256_mullo_epi32(k, _mm256_set1_epi32(kN * kL)), laneIndex);
        const __m256i lRow = _mm256_add_epi32(_mm256_mullo_epi32(l, _mm256_set1_epi32(kN * kL)), laneIndex);
        const __m256 p = _mm256_i32gather_ps(mf[0], _mm256_add_epi32(kRow, _mm256_slli_epi32(l, 3)), 4);
        const __m256 stop = _mm256_cmp_ps(Abs(p), _mm256_set1_ps(2.220446e-16f), _CMP_LE_OQ);
        active &= ~static_cast<uint32_t>(_mm256_movemask_ps(stop));
        if (active == 0) {
            break;
        }
        const __m256 act = AsMask(_mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(static_cast<int32_t>(active)),
                                                                      laneBits),
                                                     laneBits));
        // Frozen lanes match no line: nothing of theirs is written.
        const __m256i kA = SelI(none, k, act), lA = SelI(none, l, act);
        __m256 eqK[kN], eqL[kN];
        for (int32_t r = 0; r < kN; r++) {
            eqK[r] = EqI(kA, r);
            eqL[r] = EqI(lA, r);
        }

        // w[k] and w[l] (frozen lanes read w[0], unused).
        __m256 wk = wv[0], wl = wv[0];
        for (int32_t r = 1; r < kN; r++) {
            wk = Sel(wk, wv[r], eqK[r]);
            wl = Sel(wl, wv[r], eqL[r]);
        }
        const __m256 y = _mm256_mul_ps(_mm256_sub_ps(wl, wk), _mm256_set1_ps(0.5f));
        __m256 t = _mm256_add_ps(Abs(y), Hypot8(p, y, active));
        __m256 s = Hypot8(p, t, active);
        const __m256 c = _mm256_div_ps(t, s);
        s = _mm256_div_ps(p, s);
        t = _mm256_mul_ps(p, _mm256_div_ps(p, t));
        const __m256 flip = _mm256_and_ps(_mm256_cmp_ps(y, _mm256_setzero_ps(), _CMP_LT_OQ), signBit);
        s = _mm256_xor_ps(s, flip);
        t = _mm256_xor_ps(t, flip);
        for (int32_t r = 0; r < kN; r++) {
            __m256 x = wv[r];
            x = Sel(x, _mm256_sub_ps(x, t), eqK[r]);
            x = Sel(x, _mm256_add_ps(x, t), eqL[r]);
            wv[r] = x;
        }

        __m256 nk[kN], nl[kN];
        for (int32_t i = 0; i < kN; i++) {
            const __m256 a0 = _mm256_i32gather_ps(mf[i], kRow, 4);
            const __m256 b0 = _mm256_i32gather_ps(mf[i], lRow, 4);
            nk[i] = _mm256_andnot_ps(eqL[i], _mm256_sub_ps(_mm256_mul_ps(c, a0), _mm256_mul_ps(s, b0)));
            nl[i] = _mm256_andnot_ps(eqK[i], _mm256_add_ps(_mm256_mul_ps(s, a0), _mm256_mul_ps(c, b0)));
        }
        // Lines k and l back into both triangles (the diagonal is never read).
        for (int32_t r = 0; r < kN; r++) {
            for (int32_t i = r + 1; i < kN; i++) {
                __m256 x = m[r * kN + i];
                x = Sel(x, nl[r], eqL[i]);
                x = Sel(x, nk[r], eqK[i]);
                x = Sel(x, nl[i], eqL[r]);
                x = Sel(x, nk[i], eqK[r]);
                m[r * kN + i] = x;
                m[i * kN + r] = x;
            }
        }

        // Eigenvector rows k and l of each lane that rotated.
        alignas(32) float cs[kL], ss[kL];
        alignas(32) int32_t ks[kL], ls[kL];
        _mm256_store_ps(cs, c);
        _mm256_store_ps(ss, s);
        _mm256_store_si256(reinterpret_cast<__m256i *>(ks), k);
        _mm256_store_si256(reinterpret_cast<__m256i *>(ls), l);
        for (uint32_t bits = active; bits != 0; bits &= bits - 1) {
            const int lane = __builtin_ctz(bits);
            float *vk = v[lane] + ks[lane] * kN, *vl = v[lane] + ls[lane] * kN;
            const __m256 cl = _mm256_set1_ps(cs[lane]), sl = _mm256_set1_ps(ss[lane]);
            const __m256 a0 = _mm256_loadu_ps(vk), b0 = _mm256_loadu_ps(vl);
            _mm256_storeu_ps(vk, _mm256_sub_ps(_mm256_mul_ps(cl, a0), _mm256_mul_ps(sl, b0)));
            _mm256_storeu_ps(vl, _mm256_add_ps(_mm256_mul_ps(sl, a0), _mm256_mul_ps(cl, b0)));
            const float a8 = vk[8], b8 = vl[8];
            vk[8] = cs[lane] * a8 - ss[lane] * b8;
            vl[8] = ss[lane] * a8 + cs[lane] * b8;
        }

        // Maxima of rows and columns k and l (k < l: row k always has a row
        // maximum, row l a column maximum).
        __m256 rowK, colK, rowL, colL;
        __m256i rowKi, colKi, rowLi, colLi;
        ScanTail(nk, 1, _mm256_add_epi32(k, _mm256_set1_epi32(1)), rowK, rowKi);
        ScanHead(nk, k, colK, colKi);
        ScanTail(nl, 2, _mm256_add_epi32(l, _mm256_set1_epi32(1)), rowL, rowLi);
        ScanHead(nl, l, colL, colLi);
        for (int32_t r = 0; r < kN - 1; r++) {
            maxR[r] = Sel(Sel(maxR[r], rowK, eqK[r]), rowL, eqL[r]);
            indR[r] = SelI(SelI(indR[r], rowKi, eqK[r]), rowLi, eqL[r]);
        }
        for (int32_t r = 1; r < kN; r++) {
            maxC[r] = Sel(Sel(maxC[r], colK, eqK[r]), colL, eqL[r]);
            indC[r] = SelI(SelI(indC[r], colKi, eqK[r]), colLi, eqL[r]);
        }
    }
    for (int32_t i = 0; i < kN; i++) {
        _mm256_store_ps(wf[i], wv[i]);
    }
    for (int32_t lane = 0; lane < count; lane++) {
        for (int32_t i = 0; i < kN; i++) {
            w[lane][i] = wf[i][lane];
        }
        SortEigen9(w[lane], v[lane]);
    }
}

} // namespace orb

#endif
