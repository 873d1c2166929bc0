#include "OrbJacobi.h"

#include "OrbDispatch.h"
#include "OrbHypot.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace orb {
namespace {

std::atomic<bool> gForceReference{false};

// The root of the sum of the two squares taken in double is within
// 1.5 · 2^-53 of the true length (the squares are exact, the sum and the root
// round once each) and the correctly rounded length within half a unit of
// it: together less than 4 units of the double. A float rounding boundary of
// the double's binade is a double whose low 29 mantissa bits are exactly
// 0x10000000; when d is more than 1024 units away from it, both values round
// to the same float. Zeros, subnormal and huge results and non-finite values
// take the exact integer computation.
inline float HypotExact(float a, float b)
{
    const double da = static_cast<double>(a), db = static_cast<double>(b);
    const double d = __builtin_sqrt(da * da + db * db);
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof(bits));
    const uint32_t exponent = static_cast<uint32_t>(bits >> 52);  // sign is 0
    const int64_t low = static_cast<int64_t>(bits & 0x1FFFFFFFull) - 0x10000000ll;
    const bool inRange = exponent >= 1023u - 126u && exponent < 1023u + 127u;
    if (inRange && (low > 1024 || low < -1024) && a != 0.0f && b != 0.0f) {
        return static_cast<float>(d);
    }
    return HypotDoubleRounded(a, b);
}

constexpr int32_t kN = 9;

// Largest |row[j]| over j in [from, to) and its first index, with the
// comparison of the plain build (a later value replaces only when larger).
inline void ScanMax(const float *row, int32_t from, int32_t to, float &maxValue, int32_t &maxIndex)
{
    float mv = std::fabs(row[from]);
    int32_t m = from;
    for (int32_t j = from + 1; j < to; j++) {
        const float val = std::fabs(row[j]);
        const bool larger = mv < val;
        mv = larger ? val : mv;
        m = larger ? j : m;
    }
    maxValue = mv;
    maxIndex = m;
}

} // namespace

void SortEigen(float *w, float *v, int32_t n)
{
    for (int32_t i = 0; i < n - 1; i++) {
        int32_t mi = i;
        for (int32_t j = i + 1; j < n; j++) {
            if (w[mi] < w[j]) {
                mi = j;
            }
        }
        if (mi != i) {
            std::swap(w[mi], w[i]);
            for (int32_t j = 0; j < n; j++) {
                std::swap(v[mi * n + j], v[i * n + j]);
            }
        }
    }
}

float HypotFFast(float a, float b) { return HypotExact(a, b); }

void JacobiEigenFast(float *a, int32_t n, float *w, float *v, int32_t rotationFactor, uint8_t *workspace)
{
    if (n != kN) {
        JacobiEigenRef(a, n, w, v, rotationFactor, workspace);
        return;
    }
    // The whole symmetric matrix: line i of the upper triangle (column i
    // above the diagonal, row i right of it) is row i here, so a rotation
    // works on two rows and the maxima of row i and column i come from one
    // row. The diagonal is never read after the start (w holds it).
    float m[kN][kN];
    for (int32_t i = 0; i < kN; i++) {
        for (int32_t j = i; j < kN; j++) {
            m[i][j] = m[j][i] = a[i * kN + j];
        }
        w[i] = a[i * kN + i];
    }
    for (int32_t i = 0; i < kN * kN; i++) {
        v[i] = 0.0f;
    }
    for (int32_t i = 0; i < kN; i++) {
        v[i * kN + i] = 1.0f;
    }
    // Row maxima of rows 0..7 and column maxima of columns 1..8.
    float maxR[kN - 1], maxC[kN];
    int32_t indR[kN - 1], indC[kN];
    for (int32_t k = 0; k < kN - 1; k++) {
        ScanMax(m[k], k + 1, kN, maxR[k], indR[k]);
    }
    for (int32_t k = 1; k < kN; k++) {
        ScanMax(m[k], 0, k, maxC[k], indC[k]);
    }

    const int32_t maxIters = kN * kN * rotationFactor;
    for (int32_t iter = 0; iter < maxIters; iter++) {
        int32_t k = 0;
        float mv = maxR[0];
        for (int32_t i = 1; i < kN - 1; i++) {
            const bool larger = mv < maxR[i];
            mv = larger ? maxR[i] : mv;
            k = larger ? i : k;
        }
        int32_t l = indR[k];
        for (int32_t i = 1; i < kN; i++) {
            const bool larger = mv < maxC[i];
            mv = larger ? maxC[i] : mv;
            k = larger ? indC[i] : k;
            l = larger ? i : l;
        }
        const float p = m[k][l];
        if (std::fabs(p) <= 2.220446e-16f) {
            break;
        }
        const float y = (w[l] - w[k]) * 0.5f;
        float t = std::fabs(y) + HypotExact(p, y);
        float s = HypotExact(p, t);
        const float c = t / s;
        s = p / s;
        t = p * (p / t);
        if (y < 0) {
            s = -s;
            t = -t;
        }
        w[k] -= t;
        w[l] += t;
        float *rk = m[k], *rl = m[l];
        // All nine lanes: the four at columns k and l are overwritten below
        // (the pivot pair) or never read (the diagonal).
        for (int32_t i = 0; i < kN; i++) {
            const float a0 = rk[i], b0 = rl[i];
            rk[i] = c * a0 - s * b0;
            rl[i] = s * a0 + c * b0;
        }
        rk[l] = 0.0f;
        rl[k] = 0.0f;
        for (int32_t i = 0; i < kN; i++) {
            m[i][k] = rk[i];
            m[i][l] = rl[i];
        }
        float *vk = v + k * kN, *vl = v + l * kN;
        for (int32_t i = 0; i < kN; i++) {
            const float a0 = vk[i], b0 = vl[i];
            vk[i] = c * a0 - s * b0;
            vl[i] = s * a0 + c * b0;
        }
        // k < l: row k always has a row maximum, row l a column maximum.
        ScanMax(rk, k + 1, kN, maxR[k], indR[k]);
        if (k > 0) {
            ScanMax(rk, 0, k, maxC[k], indC[k]);
        }
        if (l < kN - 1) {
            ScanMax(rl, l + 1, kN, maxR[l], indR[l]);
        }
        ScanMax(rl, 0, l, maxC[l], indC[l]);
    }
    SortEigen(w, v, kN);
}

void SetJacobiForceReference(bool force) { gForceReference.store(force, std::memory_order_relaxed); }

JacobiEigenFn JacobiKernel()
{
    if (EnvForcesReference() || gForceReference.load(std::memory_order_relaxed)) {
        return JacobiEigenRef;
    }
    return JacobiEigenFast;
}

} // namespace orb
