// The rotation length float(H), H the correctly rounded double of
// sqrt(a^2 + b^2), against a reference that decides the rounding with exact
// big-integer comparisons: every entry point (the integer hypot, HypotF,
// HypotFFast and the lane builds) on constructed ties, pairs next to float
// midpoints in every binade, and the special values.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "algo/regis/orb/OrbExtractBase.h"
#include "algo/regis/orb/OrbHypot.h"
#include "algo/regis/orb/OrbJacobi.h"
#include "algo/regis/orb/OrbJacobiLanes.h"

namespace {

// Unsigned integer of 24 32-bit limbs, little end first: enough for the
// squares of positions of floats and doubles counted in units of 2^-210.
struct Big {
    std::array<uint32_t, 24> limb{};
};

Big Shifted(uint64_t m, int shift)
{
    Big r;
    for (int bit = 0; bit < 64; bit++) {
        if ((m >> bit) & 1u) {
            const int at = bit + shift;
            r.limb.at(at / 32) |= 1u << (at % 32);
        }
    }
    return r;
}

Big Add(const Big &x, const Big &y)
{
    Big r;
    uint64_t carry = 0;
    for (size_t i = 0; i < r.limb.size(); i++) {
        carry += static_cast<uint64_t>(x.limb[i]) + y.limb[i];
        r.limb[i] = static_cast<uint32_t>(carry);
        carry >>= 32;
    }
    EXPECT_EQ(carry, 0u);
    return r;
}

Big Mul(const Big &x, const Big &y)
{
    // Positions have at most 54 significant bits: most limbs are zero.
    std::array<uint64_t, 48> acc{};
    for (size_t i = 0; i < x.limb.size(); i++) {
        if (x.limb[i] == 0) {
            continue;
        }
        uint64_t carry = 0;
        for (size_t j = 0; j < y.limb.size(); j++) {
            const uint64_t t = acc[i + j] + static_cast<uint64_t>(x.limb[i]) * y.limb[j] + carry;
            acc[i + j] = t & 0xFFFFFFFFu;
            carry = t >> 32;
        }
        acc[i + y.limb.size()] += carry;
    }
    Big r;
    for (size_t i = 0; i < acc.size(); i++) {
        if (i < r.limb.size()) {
            r.limb[i] = static_cast<uint32_t>(acc[i]);
        } else {
            EXPECT_EQ(acc[i], 0u);
        }
    }
    return r;
}

int Cmp(const Big &x, const Big &y)
{
    for (size_t i = x.limb.size(); i-- > 0;) {
        if (x.limb[i] != y.limb[i]) {
            return x.limb[i] < y.limb[i] ? -1 : 1;
        }
    }
    return 0;
}

constexpr int kUnit = 210;  // positions in units of 2^-210

// |x| (finite, non-zero) as an integer number of units, `bits` significant bits.
Big Position(double x, int bits)
{
    int e;
    const double fr = std::frexp(std::fabs(x), &e);
    const uint64_t m = static_cast<uint64_t>(std::ldexp(fr, bits));
    EXPECT_EQ(static_cast<double>(m), std::ldexp(fr, bits));
    return Shifted(m, e - bits + kUnit);
}

struct Reference {
    double h;        // correctly rounded double of the true length
    bool exactRoot;  // sqrt(a^2 + b^2) is h itself
};

// H decided by the midpoints around each candidate c near the double root:
// c is H when 4S lies between (c + prev)^2 and (c + next)^2, a tie going to
// the even mantissa.
Reference Correct(float a, float b)
{
    if (std::isinf(a) || std::isinf(b)) {
        return {HUGE_VAL, true};
    }
    if (std::isnan(a) || std::isnan(b)) {
        return {std::numeric_limits<double>::quiet_NaN(), true};
    }
    if (a == 0.0f && b == 0.0f) {
        return {0.0, true};
    }
    const Big zero;
    const Big ba = a != 0.0f ? Position(a, 24) : zero, bb = b != 0.0f ? Position(b, 24) : zero;
    const Big four = Shifted(4, 0);
    const Big s4 = Mul(four, Add(Mul(ba, ba), Mul(bb, bb)));
    const double da = a, db = b;
    double c = std::sqrt(da * da + db * db);
    for (int i = 0; i < 3; i++) {
        c = std::nextafter(c, 0.0);
    }
    for (int i = 0; i < 7; i++, c = std::nextafter(c, HUGE_VAL)) {
        const Big pc = Position(c, 53);
        const Big lo = Add(pc, Position(std::nextafter(c, 0.0), 53));
        const Big hi = Add(pc, Position(std::nextafter(c, HUGE_VAL), 53));
        const Big lo2 = Mul(lo, lo), hi2 = Mul(hi, hi);
        int e;
        const bool even = (static_cast<uint64_t>(std::ldexp(std::frexp(c, &e), 53)) & 1u) == 0;
        const int below = Cmp(lo2, s4), above = Cmp(s4, hi2);
        if ((below < 0 || (below == 0 && even)) && (above < 0 || (above == 0 && even))) {
            return {c, Cmp(Mul(Shifted(4, 0), Mul(pc, pc)), s4) == 0};
        }
    }
    ADD_FAILURE() << "no double rounds the length of " << a << ", " << b;
    return {std::numeric_limits<double>::quiet_NaN(), false};
}

uint32_t Bits(float x)
{
    uint32_t u;
    std::memcpy(&u, &x, sizeof(u));
    return u;
}

bool SameFloat(float x, float y) { return std::isnan(x) ? std::isnan(y) : Bits(x) == Bits(y); }

// A float rounding boundary: H with 25 significant bits, the last one set.
bool IsFloatMidpoint(double h)
{
    if (!(h > 0.0) || std::isinf(h)) {
        return false;
    }
    const float lo = static_cast<float>(h);
    const float other = static_cast<double>(lo) < h ? std::nextafter(lo, HUGE_VALF) : std::nextafter(lo, 0.0f);
    return static_cast<double>(lo) != h && (static_cast<double>(lo) + static_cast<double>(other)) * 0.5 == h;
}

struct Pair {
    float a, b;
};

struct Entry {
    const char *name;
    float (*fn)(float, float);
};

const Entry kScalarEntries[] = {
    {"HypotDoubleRounded", &orb::HypotDoubleRounded},
    {"HypotF", &orb::HypotF},
    {"HypotFFast", &orb::HypotFFast},
};

struct LaneEntry {
    const char *name;
    void (*fn)(const float *a, const float *b, float *out);
};

std::vector<LaneEntry> LaneEntries()
{
    std::vector<LaneEntry> out;
#if defined(__x86_64__)
    if (orb::JacobiLanesAvx2Available()) {
        out.push_back({"HypotFLanesAvx2", &orb::HypotFLanesAvx2});
    }
#elif defined(__aarch64__)
    out.push_back({"HypotFLanesNeon", &orb::HypotFLanesNeon});
#endif
    return out;
}

// Every entry point on every pair, also swapped and with signs flipped,
// against float(H) of the reference.
void ExpectAllEntriesMatch(const std::vector<Pair> &pairs, const std::string &what)
{
    std::vector<Pair> all;
    for (const Pair &p : pairs) {
        all.push_back(p);
        all.push_back({-p.b, p.a});
    }
    std::vector<float> want(all.size());
    for (size_t i = 0; i < all.size(); i++) {
        want[i] = static_cast<float>(Correct(all[i].a, all[i].b).h);
    }
    for (const Entry &e : kScalarEntries) {
        for (size_t i = 0; i < all.size(); i++) {
            const float got = e.fn(all[i].a, all[i].b);
            ASSERT_TRUE(SameFloat(got, want[i])) << what << ": " << e.name << std::hexfloat << " (" << all[i].a
                                                  << ", " << all[i].b << ") gave " << got << ", want " << want[i];
        }
    }
    for (const LaneEntry &e : LaneEntries()) {
        for (size_t i0 = 0; i0 < all.size(); i0 += 8) {
            float a[8], b[8], got[8];
            for (size_t j = 0; j < 8; j++) {
                const Pair &p = all[std::min(i0 + j, all.size() - 1)];
                a[j] = p.a;
                b[j] = p.b;
            }
            e.fn(a, b, got);
            for (size_t j = 0; j < 8 && i0 + j < all.size(); j++) {
                ASSERT_TRUE(SameFloat(got[j], want[i0 + j]))
                    << what << ": " << e.name << std::hexfloat << " (" << a[j] << ", " << b[j] << ") gave " << got[j]
                    << ", want " << want[i0 + j];
            }
        }
    }
}

// The pair on which the x86-64 and the aarch64 library hypot disagree. The
// length is 0x1.0001fd0000000be5...p+0, just above the float midpoint
// 0x1.0001fdp+0: H is one double unit above it and rounds up to
// 0x1.0001fep+0, while a hypot that returns the midpoint itself (as the
// aarch64 library does) makes the tie go down to 0x1.0001fcp+0.
TEST(OrbHypotRounding, KnownPairRoundsFromAboveTheMidpoint)
{
    const float a = 0x1.0001fcp+0f, b = 0x1.6a0b4ep-12f;
    const Reference ref = Correct(a, b);
    EXPECT_EQ(ref.h, 0x1.0001fd0000001p+0);
    EXPECT_FALSE(ref.exactRoot);
    EXPECT_EQ(orb::HypotDoubleRounded(a, b), 0x1.0001fep+0f);
    ExpectAllEntriesMatch({{a, b}}, "known pair");
}

TEST(OrbHypotRounding, SpecialValues)
{
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const float tiny = std::numeric_limits<float>::denorm_min();
    struct Case {
        float a, b;
        float want;
    };
    const Case table[] = {
        {0.0f, 0.0f, 0.0f},       {-0.0f, -0.0f, 0.0f},       {-0.0f, 2.5f, 2.5f},
        {inf, nan, inf},          {nan, -inf, inf},           {-inf, 1.0f, inf},
        {FLT_MAX, FLT_MAX, inf},  {FLT_MAX, 0.0f, FLT_MAX},   {-FLT_MAX, 1.0f, FLT_MAX},
        {tiny, 0.0f, tiny},       {tiny, tiny, tiny},         {3 * tiny, -4 * tiny, 5 * tiny},
        {tiny, FLT_MIN, FLT_MIN}, {3.0f, 4.0f, 5.0f},         {0x1p-100f, 0x1p-100f, 0x1.6a09e6p-100f},
    };
    for (const Case &c : table) {
        EXPECT_TRUE(SameFloat(orb::HypotDoubleRounded(c.a, c.b), c.want)) << std::hexfloat << c.a << ", " << c.b;
    }
    EXPECT_TRUE(std::isnan(orb::HypotDoubleRounded(nan, 1.0f)));
    EXPECT_TRUE(std::isnan(orb::HypotDoubleRounded(0.0f, -nan)));
    std::vector<Pair> pairs;
    const float extremes[] = {0.0f, -0.0f, tiny, 0x1.8p-140f, 0x1.fffffcp-127f, FLT_MIN, 1.0f, -2.5f,
                              0x1p64f, FLT_MAX, inf, -inf, nan};
    for (float a : extremes) {
        for (float b : extremes) {
            pairs.push_back({a, b});
        }
    }
    ExpectAllEntriesMatch(pairs, "extremes");
}

// (m^2 - n^2, 2mn, m^2 + n^2) with the odd hypotenuse in [2^24, 2^25): the
// length is exactly a float midpoint. Scaled into the subnormal inputs, the
// normal range and past the largest float (infinity).
TEST(OrbHypotRounding, PythagoreanTiesGoToEven)
{
    std::mt19937 rng(11);
    std::uniform_int_distribution<uint64_t> pickM(3300, 4096), pickN(1, 2100);
    const int scales[] = {-149, -140, -60, 0, 40, 103, 104};
    std::vector<Pair> pairs;
    int ties = 0;
    while (ties < 120) {
        const uint64_t m = pickM(rng), n = pickN(rng);
        const uint64_t c = m * m + n * n, a = m * m - n * n, b = 2 * m * n;
        if (n >= m || ((m - n) & 1u) == 0 || std::gcd(m, n) != 1 || c < (1u << 24) || c >= (1u << 25) ||
            a >= (1u << 24) || b >= (1u << 24)) {
            continue;
        }
        for (int s : scales) {
            const float fa = std::ldexp(static_cast<float>(a), s), fb = std::ldexp(static_cast<float>(b), s);
            const Reference ref = Correct(fa, fb);
            EXPECT_TRUE(ref.exactRoot) << a << " " << b;
            EXPECT_EQ(ref.h, std::ldexp(static_cast<double>(c), s));
            const float even = (Bits(static_cast<float>(c - 1)) & 1u) == 0 ? static_cast<float>(c - 1)
                                                                            : static_cast<float>(c + 1);
            const float want = s + 25 > 128 ? HUGE_VALF : std::ldexp(even, s);
            EXPECT_TRUE(SameFloat(orb::HypotDoubleRounded(fa, fb), want)) << a << " " << b << " scale " << s;
            pairs.push_back({fa, fb});
        }
        ties++;
    }
    ExpectAllEntriesMatch(pairs, "pythagorean ties");
}

// a + (2i + 1)/2 float units in every binade: b = sqrt(X^2 - a^2) and its
// neighbours put the length just below, on and just above the midpoint X.
// The cases where H is the midpoint while the length is not are the ones
// rounding the true length once would get wrong; where H is one double unit
// from a midpoint, a hypot off by one unit (as the libraries may be) lands on
// the midpoint or across it; where the double root sqrt(fl(S)) rounds to
// another float than H, the fast paths must hand the pair on.
TEST(OrbHypotRounding, LengthsNextToFloatMidpoints)
{
    std::mt19937 rng(23);
    std::uniform_int_distribution<uint32_t> fraction(0, 0x7FFFFF);
    std::uniform_int_distribution<int> binade(-149, 127), step(0, 3);
    std::vector<Pair> pairs;
    int traps = 0, besideMidpoint = 0, rootMisses = 0, subnormal = 0, overflow = 0;
    for (int trial = 0; trial < 20000; trial++) {
        int e = binade(rng);
        if (trial % 50 == 0) {
            e = 127;  // the top binade: midpoints up to the one between FLT_MAX and infinity
        }
        const uint32_t frac = trial % 50 == 0 && trial % 100 == 0 ? 0x7FFFFFu : fraction(rng);
        float a;
        double unit;
        if (e < -126) {
            a = std::ldexp(static_cast<float>(frac >> (-126 - e)), -149);  // subnormal a
            unit = 0x1p-149;
            if (a == 0.0f) {
                continue;
            }
        } else {
            a = std::ldexp(1.0f + static_cast<float>(frac) * 0x1p-23f, e);
            unit = std::ldexp(1.0, e - 23);
        }
        const double x = static_cast<double>(a) + (2 * step(rng) + 1) * unit * 0.5;
        const double b0 = std::sqrt((x - a) * (x + a));
        float b = static_cast<float>(b0);
        if (!(b > 0.0f) || std::isinf(b)) {
            continue;
        }
        for (int k = 0; k < 2; k++) {
            b = std::nextafter(b, 0.0f);
        }
        for (int k = 0; k < 5; k++, b = std::nextafter(b, HUGE_VALF)) {
            pairs.push_back({a, b});
            const Reference ref = Correct(a, b);
            traps += IsFloatMidpoint(ref.h) && !ref.exactRoot ? 1 : 0;
            besideMidpoint +=
                IsFloatMidpoint(std::nextafter(ref.h, 0.0)) || IsFloatMidpoint(std::nextafter(ref.h, HUGE_VAL)) ? 1 : 0;
            const double d = std::sqrt(static_cast<double>(a) * a + static_cast<double>(b) * b);
            rootMisses += static_cast<float>(d) != static_cast<float>(ref.h) ? 1 : 0;
            subnormal += ref.h < FLT_MIN ? 1 : 0;
            overflow += std::isinf(static_cast<float>(ref.h)) ? 1 : 0;
        }
    }
    // The search must reach the cases it is there for.
    EXPECT_GT(traps, 100);
    EXPECT_GT(besideMidpoint, 150);
    EXPECT_GT(rootMisses, 10);
    EXPECT_GT(subnormal, 100);
    EXPECT_GT(overflow, 0);
    ExpectAllEntriesMatch(pairs, "next to float midpoints");
}

// Random pairs of every magnitude, and exponent gaps around the one past
// which the shorter side can no longer move the rounded length.
TEST(OrbHypotRounding, RandomPairsAndExponentGaps)
{
    std::mt19937 rng(31);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::uniform_int_distribution<int> expo(-150, 128), gap(22, 32);
    std::vector<Pair> pairs;
    for (int i = 0; i < 20000; i++) {
        pairs.push_back({std::ldexp(unit(rng), expo(rng)), std::ldexp(unit(rng), expo(rng))});
        const float a = std::ldexp(unit(rng), expo(rng) / 2);
        pairs.push_back({a, std::ldexp(a * unit(rng), -gap(rng))});
    }
    ExpectAllEntriesMatch(pairs, "random");
}

} // namespace
