#include "OrbHypot.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#if defined(__x86_64__)
#include <emmintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace orb {
namespace {

using u128 = unsigned __int128;

// The square root instruction itself: the estimate below is corrected to the
// exact integer root anyway, and no errno path of the library can be reached.
inline double RootEstimate(double x)
{
#if defined(__x86_64__)
    return _mm_cvtsd_f64(_mm_sqrt_sd(_mm_setzero_pd(), _mm_set_sd(x)));
#elif defined(__aarch64__)
    return vget_lane_f64(vsqrt_f64(vdup_n_f64(x)), 0);
#else
    return __builtin_sqrt(x);
#endif
}

// Magnitude bits of a positive finite float as m · 2^e with m in [2^23, 2^24)
// (subnormals shifted up, their exponent below -149).
inline void Decompose(uint32_t bits, uint64_t &m, int32_t &e)
{
    const uint32_t biased = bits >> 23, fraction = bits & 0x7FFFFFu;
    if (biased != 0) {
        m = fraction | 0x800000u;
        e = static_cast<int32_t>(biased) - 150;
    } else {
        const int32_t shift = __builtin_clz(fraction) - 8;
        m = static_cast<uint64_t>(fraction) << shift;
        e = -149 - shift;
    }
}

inline int32_t BitLength(u128 t)
{
    const uint64_t hi = static_cast<uint64_t>(t >> 64);
    return hi != 0 ? 128 - __builtin_clzll(hi) : 64 - __builtin_clzll(static_cast<uint64_t>(t));
}

// floor(sqrt(t)) for t in [2^106, 2^108), and whether the root is exact.
// The double estimate from the top 64 bits is within a few units of the
// root; the two loops make it exact ((q + 1)^2 < 2^109 cannot overflow).
inline uint64_t IntegerRoot(u128 t, bool &exact)
{
    const uint64_t top = static_cast<uint64_t>(t >> 44);
    uint64_t q = static_cast<uint64_t>(RootEstimate(static_cast<double>(top)) * 0x1p22);
    while (static_cast<u128>(q) * q > t) {
        q--;
    }
    while (static_cast<u128>(q + 1) * (q + 1) <= t) {
        q++;
    }
    exact = static_cast<u128>(q) * q == t;
    return q;
}

inline float FromBits(uint32_t bits)
{
    float f;
    std::memcpy(&f, &bits, sizeof(f));
    return f;
}

} // namespace

float HypotDoubleRounded(float a, float b)
{
    uint32_t ua, ub;
    std::memcpy(&ua, &a, sizeof(ua));
    std::memcpy(&ub, &b, sizeof(ub));
    ua &= 0x7FFFFFFFu;
    ub &= 0x7FFFFFFFu;
    if (ua == 0x7F800000u || ub == 0x7F800000u) {
        return std::numeric_limits<float>::infinity();
    }
    if (ua > 0x7F800000u || ub > 0x7F800000u) {
        return std::numeric_limits<float>::quiet_NaN();
    }
    // Magnitude bits of non-negative floats order as their values.
    if (ua < ub) {
        std::swap(ua, ub);
    }
    if (ub == 0) {
        return FromBits(ua);
    }
    uint64_t mx, my;
    int32_t ex, ey;
    Decompose(ua, mx, ex);
    Decompose(ub, my, ey);
    // x >= y, so ex >= ey. The root exceeds x by less than y^2 / 2x <
    // 2^(2 ey - ex + 24), below half a double unit of x (2^(ex - 30)) once
    // the gap reaches 27: the correctly rounded root is x itself.
    const int32_t gap = ex - ey;
    if (gap >= 28) {
        return FromBits(ua);
    }
    // sqrt(S) = 2^ey · sqrt(t), t exact: below 2^48 · 2^54 + 2^48.
    u128 t = (static_cast<u128>(mx * mx) << (2 * gap)) + static_cast<u128>(my * my);
    // Scaled by 4^j into [2^106, 2^108), the integer root has 54 bits: 53
    // for the double, one to round with, and the remainder as sticky bit.
    const int32_t j = (108 - BitLength(t)) / 2;
    t <<= 2 * j;
    bool exact;
    const uint64_t q = IntegerRoot(t, exact);
    uint64_t m = q >> 1;
    const bool roundUp = (q & 1u) != 0 && (!exact || (m & 1u) != 0);
    m += roundUp ? 1u : 0u;
    int32_t p = ey - j + 1;  // root = m · 2^p
    if (m == (uint64_t{1} << 53)) {
        m >>= 1;
        p++;
    }
    // The root of two floats lies between 2^-150 and 2^129: always a normal double.
    const uint64_t bits = (static_cast<uint64_t>(p + 52 + 1023) << 52) | (m & ((uint64_t{1} << 52) - 1u));
    double h;
    std::memcpy(&h, &bits, sizeof(h));
    // The hardware conversion rounds to nearest even, to a subnormal or to
    // infinity where the float range ends.
    return static_cast<float>(h);
}

} // namespace orb
