// Eight Jacobi decompositions in vector lanes against the one-matrix
// builds, and the batched RANSAC loop against the one-sample-at-a-time loop.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <utility>
#include <random>
#include <string>
#include <vector>

#include "OrbKernelVariants.h"
#include "OrbLogCapture.h"
#include "OrbTestSupport.h"
#include "algo/regis/orb/OrbDispatch.h"
#include "algo/regis/orb/OrbExtractBase.h"
#include "algo/regis/orb/OrbHypot.h"
#include "algo/regis/orb/OrbJacobi.h"
#include "algo/regis/orb/OrbJacobiLanes.h"
#include "algo/regis/orb/OrbRansac.h"
#include "algo/regis/orb/OrbRansacScore.h"

namespace {

using orb::OrbPoint;
using orbtest::LogCapture;

using LaneBuild = orbtest::KernelBuild<orb::JacobiLanesFn>;

std::vector<LaneBuild> LaneBuilds()
{
    std::vector<LaneBuild> out = {{"lanes reference", &orb::JacobiEigenLanesRef}};
#if defined(__x86_64__)
    if (orb::JacobiLanesAvx2Available()) {
        out.push_back({"avx2", &orb::JacobiEigenLanesAvx2});
    }
#elif defined(__aarch64__)
    out.push_back({"neon", &orb::JacobiEigenLanesNeon});
#endif
    return out;
}

struct HypotBuild {
    const char *name;
    void (*fn)(const float *a, const float *b, float *out);  // eight pairs
};

std::vector<HypotBuild> HypotBuilds()
{
    std::vector<HypotBuild> out;
#if defined(__x86_64__)
    if (orb::JacobiLanesAvx2Available()) {
        out.push_back({"avx2", &orb::HypotFLanesAvx2});
    }
#elif defined(__aarch64__)
    out.push_back({"neon", &orb::HypotFLanesNeon});
#endif
    return out;
}

// Names, once per run, the lane builds compared with the plain build below
// and the one the dispatch selects (the aarch64 run must list neon).
class VariantReport : public ::testing::Environment {
public:
    void SetUp() override
    {
        std::vector<std::string> names;
        for (const LaneBuild &b : LaneBuilds()) {
            if (b.fn != &orb::JacobiEigenLanesRef) {
                names.emplace_back(b.name);
            }
        }
        orbtest::PrintVariantLine("lane Jacobi", names,
                                  orbtest::BuildName(LaneBuilds(), orb::JacobiLanesKernel(), &orb::JacobiEigenLanesRef));
    }
};
::testing::Environment *const kVariantReport = ::testing::AddGlobalTestEnvironment(new VariantReport);

using Matrix = std::vector<float>;  // 81 floats, symmetric

Matrix Symmetric(const std::function<float(int, int)> &f)
{
    Matrix a(81);
    for (int i = 0; i < 9; i++) {
        for (int j = i; j < 9; j++) {
            a[i * 9 + j] = a[j * 9 + i] = f(i, j);
        }
    }
    return a;
}

// The normal matrix of a four-point DLT; points need not pass the sample
// tests (near-collinear and repeated points make near-singular matrices).
bool NormalMatrix(const OrbPoint sa[4], const OrbPoint sb[4], Matrix &out)
{
    float ltl[81];
    orb::DltNormalization norm;
    if (!orb::DltNormalMatrix(sa, sb, 4, ltl, norm)) {
        return false;
    }
    out.assign(ltl, ltl + 81);
    return true;
}

// Matrices of every kind the lanes must agree on, in a fixed order so that
// batches mix kinds (lanes stopping at different rotations, lanes taking the
// library hypot while others do not).
std::vector<Matrix> MatrixPool()
{
    std::vector<Matrix> pool;
    std::mt19937 rng(21);
    std::uniform_int_distribution<uint32_t> px(0, 639), py(0, 479), jitter(0, 3);
    std::normal_distribution<float> gauss(0.0f, 1.0f);
    std::uniform_int_distribution<int> small(-3, 3), expo(-60, 60);

    // Samples the generator draws from random pair sets, as RANSAC sees them.
    std::vector<OrbPoint> a(300), b(300);
    for (size_t i = 0; i < a.size(); i++) {
        a[i] = {px(rng), py(rng)};
        b[i] = {px(rng), py(rng)};
    }
    orb::PairSet set{a.data(), b.data(), static_cast<int32_t>(a.size())};
    uint64_t state = ~0ull;
    for (int s = 0; s < 1500; s++) {
        OrbPoint sa[4], sb[4];
        Matrix m;
        if (orb::DrawSelectionSet(sa, sb, set, state) && NormalMatrix(sa, sb, m)) {
            pool.push_back(m);
        }
        if (s % 8 == 3) {
            // Near-degenerate: three points nearly on a line, a repeated point.
            const OrbPoint la[4] = {{100, 100}, {300, 300 + jitter(rng)}, {500, 500}, {px(rng), py(rng)}};
            const OrbPoint lb[4] = {{120, 90}, {320, 290}, {520, 490 + jitter(rng)}, {px(rng), py(rng)}};
            if (NormalMatrix(la, lb, m)) {
                pool.push_back(m);
            }
            const OrbPoint ra[4] = {{50, 60}, {50, 60}, {400, 70}, {200, 400}};
            const OrbPoint rb[4] = {{55, 62}, {55, 62}, {404, 71}, {px(rng), py(rng)}};
            if (NormalMatrix(ra, rb, m)) {
                pool.push_back(m);
            }
        }
        if (s % 16 == 5) {
            pool.push_back(Symmetric([&](int, int) { return static_cast<float>(small(rng)); }));  // ties
            pool.push_back(Symmetric([&](int, int) { return std::ldexp(gauss(rng), expo(rng)); }));
            pool.push_back(Symmetric([&](int i, int j) { return i == j ? gauss(rng) : 0.0f; }));  // no rotation
            pool.push_back(Matrix(81, 0.0f));
            // One off-diagonal pair: stops after the first rotation.
            Matrix one = Symmetric([&](int i, int j) { return i == j ? gauss(rng) : 0.0f; });
            one[2 * 9 + 7] = one[7 * 9 + 2] = gauss(rng);
            pool.push_back(one);
            // Identical rows and columns.
            Matrix same = Symmetric([&](int, int) { return gauss(rng); });
            for (int j = 0; j < 9; j++) {
                same[4 * 9 + j] = same[j * 9 + 4] = same[1 * 9 + j];
            }
            same[4 * 9 + 4] = same[1 * 9 + 1];
            same[1 * 9 + 4] = same[4 * 9 + 1] = same[1 * 9 + 1];
            pool.push_back(same);
        }
    }
    return pool;
}

bool SameBits(const float *x, const float *y, size_t n) { return std::memcmp(x, y, n * sizeof(float)) == 0; }

// Same bits, or NaN in both: which operand's NaN an operation passes on
// follows the operand order of the machine code, not the arithmetic.
bool SameBitsOrBothNan(const float *x, const float *y, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        if (std::memcmp(&x[i], &y[i], sizeof(float)) != 0 && !(std::isnan(x[i]) && std::isnan(y[i]))) {
            return false;
        }
    }
    return true;
}

// Every lane equals the plain build in all bits, for every batch size; the
// lanes past the batch are left alone.
TEST(OrbJacobiLanes, EveryLaneMatchesThePlainBuild)
{
    const std::vector<Matrix> pool = MatrixPool();
    ASSERT_GT(pool.size(), 1000u);
    for (const LaneBuild &build : LaneBuilds()) {
        // Factor 1 allows 81 rotations, fewer than the samples need: the
        // loop then ends on its bound with every lane still rotating.
        for (int32_t factor : {1, 2, 30}) {
            // The other bounds on a part of the pool only: it is the same
            // code with fewer or more rotations.
            const size_t limit = factor == 2 ? pool.size() : 400;
            size_t next = 0;
            for (int batch = 0; next < limit; batch++) {
                const int32_t count = 1 + batch % orb::kJacobiLanes;
                float a[orb::kJacobiLanes][81], w[orb::kJacobiLanes][9], v[orb::kJacobiLanes][81];
                std::memset(w, 0x7F, sizeof(w));
                std::memset(v, 0x7F, sizeof(v));
                for (int32_t lane = 0; lane < count; lane++) {
                    std::memcpy(a[lane], pool[(next + lane) % pool.size()].data(), sizeof(a[lane]));
                }
                build.fn(a, count, w, v, factor);
                for (int32_t lane = 0; lane < orb::kJacobiLanes; lane++) {
                    if (lane >= count) {
                        ASSERT_EQ(reinterpret_cast<const uint8_t *>(w[lane])[0], 0x7F) << build.name;
                        ASSERT_EQ(reinterpret_cast<const uint8_t *>(v[lane])[4 * 81 - 1], 0x7F) << build.name;
                        continue;
                    }
                    float m[81], wr[9], vr[81];
                    uint8_t ws[256] = {0};
                    std::memcpy(m, pool[(next + lane) % pool.size()].data(), sizeof(m));
                    orb::JacobiEigenRef(m, 9, wr, vr, factor, ws);
                    ASSERT_TRUE(SameBits(w[lane], wr, 9))
                        << build.name << " factor " << factor << " matrix " << next + lane << " lane " << lane;
                    ASSERT_TRUE(SameBits(v[lane], vr, 81))
                        << build.name << " factor " << factor << " matrix " << next + lane << " lane " << lane;
                }
                next += static_cast<size_t>(count);
            }
        }
    }
}

// Non-finite and extreme entries in one lane: that lane follows the plain
// build (the library hypot on its lane), the other lanes are not disturbed.
TEST(OrbJacobiLanes, NonFiniteLaneStaysInItsLane)
{
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    std::mt19937 rng(8);
    std::normal_distribution<float> gauss(0.0f, 1.0f);
    for (float bad : {inf, -inf, nan, 3.0e38f, 1e-41f}) {
        // Lane 6 sits in the second pass of the four-lane NEON build.
        for (int32_t badLane : {3, 6}) {
            for (const LaneBuild &build : LaneBuilds()) {
                float a[orb::kJacobiLanes][81], w[orb::kJacobiLanes][9], v[orb::kJacobiLanes][81];
                for (int32_t lane = 0; lane < orb::kJacobiLanes; lane++) {
                    Matrix m = Symmetric([&](int, int) { return gauss(rng); });
                    if (lane == badLane) {
                        m[1 * 9 + 6] = m[6 * 9 + 1] = bad;
                    }
                    std::memcpy(a[lane], m.data(), sizeof(a[lane]));
                }
                build.fn(a, orb::kJacobiLanes, w, v, 2);
                for (int32_t lane = 0; lane < orb::kJacobiLanes; lane++) {
                    float m[81], wr[9], vr[81];
                    std::memcpy(m, a[lane], sizeof(m));
                    orb::JacobiEigenFast(m, 9, wr, vr, 2, nullptr);
                    EXPECT_TRUE(SameBitsOrBothNan(w[lane], wr, 9))
                        << build.name << " value " << bad << " lane " << lane;
                    EXPECT_TRUE(SameBitsOrBothNan(v[lane], vr, 81))
                        << build.name << " value " << bad << " lane " << lane;
                    if (!std::isfinite(bad) && lane == badLane) {
                        // Where the sort leaves a NaN depends on the other values.
                        EXPECT_FALSE(std::all_of(w[lane], w[lane] + 9, [](float x) { return std::isfinite(x); }))
                            << build.name << " value " << bad << " lane " << lane;
                    } else if (lane != badLane) {
                        EXPECT_TRUE(SameBits(w[lane], wr, 9)) << build.name << " lane " << lane;
                    }
                }
            }
        }
    }
}

// The rotation lengths of the vector lanes are the correctly rounded double
// length rounded to float (HypotDoubleRounded, checked on its own in
// orb_hypot_test), also where the double root sits next to a float rounding
// boundary (the lanes that take the exact computation) and for zeros,
// subnormal, huge and non-finite values; each lane on its own.
TEST(OrbJacobiLanes, LaneHypotIsTheRoundedHypot)
{
    const std::vector<HypotBuild> builds = HypotBuilds();
    if (builds.empty()) {
        GTEST_SKIP() << "no vector lane build on this machine";
    }
    auto want = [](float a, float b) { return orb::HypotDoubleRounded(a, b); };
    std::vector<std::pair<float, float>> cases;
    // Pairs whose double root rounds to the other float than their hypot
    // does: the length lies within a unit of the double from a float
    // rounding boundary.
    const float close[][2] = {{0x1.0001fcp+0f, 0x1.6a0b4ep-12f}, {0x1.000292p+0f, 0x1.6a0bb8p-12f},
                              {0x1.000388p+0f, 0x1.6a0c66p-12f}, {0x1.0006c2p+0f, 0x1.6a0eaep-12f},
                              {0x1.0009b8p+0f, 0x1.6a10c6p-12f}, {0x1.000b44p+0f, 0x1.6a11dep-12f}};
    for (const auto &c : close) {
        cases.push_back({c[0], c[1]});
        cases.push_back({-c[1], c[0]});
    }
    // sqrt(1 + y^2) sweeps past the boundary 1 + 2^-24: y near 2^-11.5.
    float y = 0x1.6a09e6p-12f;
    for (int i = 0; i < 60000; i++) {
        y = std::nextafter(y, 1.0f);
        cases.push_back({1.0f, y});
        cases.push_back({-3.0f, 3.0f * y});
    }
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::uniform_int_distribution<int> expo(-140, 120);
    for (int i = 0; i < 60000; i++) {
        cases.push_back({std::ldexp(unit(rng), expo(rng)), std::ldexp(unit(rng), expo(rng))});
    }
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    // hypot(NaN, inf) is inf where the double root is NaN.
    const float extremes[] = {0.0f,  -0.0f, 1e-45f, 1e-40f, 1.17549435e-38f, 3.4028235e38f,
                              inf,   -inf,  nan,    1.0f,   -2.5f};
    for (float a : extremes) {
        for (float b : extremes) {
            cases.push_back({a, b});
        }
    }
    for (const HypotBuild &build : builds) {
        int boundary = 0;
        for (size_t i0 = 0; i0 + 8 <= cases.size(); i0 += 8) {
            float a[8], b[8], got[8];
            for (int j = 0; j < 8; j++) {
                a[j] = cases[i0 + j].first;
                b[j] = cases[i0 + j].second;
            }
            build.fn(a, b, got);
            for (int j = 0; j < 8; j++) {
                const float w = want(a[j], b[j]);
                ASSERT_EQ(std::memcmp(&got[j], &w, sizeof(w)), 0) << build.name << " " << a[j] << " " << b[j];
                // Cases where rounding the double root would have been wrong.
                const double d = std::sqrt(static_cast<double>(a[j]) * a[j] + static_cast<double>(b[j]) * b[j]);
                boundary += !std::isnan(w) && static_cast<float>(d) != w ? 1 : 0;
            }
        }
        // The double root of each close pair is a float midpoint exactly,
        // while the length lies more than half a unit of the double to one
        // side of it: rounding the root would go wrong there.
        EXPECT_GT(boundary, 0) << build.name << ": no case needed the exact computation";
    }
}

TEST(OrbJacobiLanes, VectorBuildIsTheDefaultUnlessForced)
{
    const bool forced = orb::EnvForcesReference();
#if defined(__x86_64__)
    const bool vector = !forced && orb::JacobiLanesAvx2Available();
    EXPECT_EQ(orb::JacobiLanesKernel(), vector ? &orb::JacobiEigenLanesAvx2 : &orb::JacobiEigenLanesRef);
#elif defined(__aarch64__)
    EXPECT_EQ(orb::JacobiLanesKernel(), forced ? &orb::JacobiEigenLanesRef : &orb::JacobiEigenLanesNeon);
#else
    (void)forced;
    EXPECT_EQ(orb::JacobiLanesKernel(), &orb::JacobiEigenLanesRef);
#endif
    orb::SetJacobiLanesForceReference(true);
    EXPECT_EQ(orb::JacobiLanesKernel(), &orb::JacobiEigenLanesRef);
    orb::SetJacobiLanesForceReference(false);
}

// ---- scoring errors ------------------------------------------------------------

// The vector build of the scoring errors equals the plain loop in every bit:
// odd lengths, a start one point past alignment, coordinates up to 2^32 - 1
// (conversions that round), matrices whose w comes near zero or is zero
// (infinite errors; NaN where both builds give NaN).
TEST(OrbRansacScore, VectorErrorsMatchThePlainLoop)
{
    std::vector<orb::SampleErrorsFn> builds;
#if defined(__x86_64__)
    if (orb::CpuHasAvx2()) {
        builds.push_back(&orb::SampleErrorsAvx2);
    }
#endif
    builds.push_back(orb::SampleErrorsKernel());
    std::mt19937 rng(17);
    std::uniform_int_distribution<uint32_t> px(0, 639), any(0, 0xFFFFFFFFu);
    const float matrices[][9] = {
        {0.99f, -0.06f, 25.0f, 0.06f, 0.99f, -18.0f, 1e-5f, -2e-5f, 1.0f},
        {1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, -1.0f / 320.0f, 0.0f, 1.0f},  // w = 0 at x = 320
        {3e10f, -7e9f, 1e30f, 2e-30f, 5e12f, -3.0f, 1e-3f, 1e-3f, 1.0f},
    };
    std::vector<OrbPoint> a(200), b(200);
    for (int rep = 0; rep < 40; rep++) {
        for (size_t i = 0; i < a.size(); i++) {
            const bool wide = rep % 4 == 3;
            a[i] = wide ? OrbPoint{any(rng), any(rng)} : OrbPoint{px(rng), px(rng)};
            b[i] = wide ? OrbPoint{any(rng), any(rng)} : OrbPoint{px(rng), px(rng)};
        }
        a[7] = {320, 100};  // on the line w = 0 of the second matrix
        for (const auto &h : matrices) {
            for (int32_t len : {1, 7, 8, 9, 31, 64}) {
                float want[64], got[64];
                orb::SampleErrorsRef(a.data() + 1, b.data() + 1, len, h, want);
                for (orb::SampleErrorsFn fn : builds) {
                    fn(a.data() + 1, b.data() + 1, len, h, got);
                    ASSERT_TRUE(SameBitsOrBothNan(want, got, static_cast<size_t>(len))) << "rep " << rep << " len " << len;
                }
            }
        }
    }
}

// ---- the batched loop against the sequential one ------------------------------

struct PairCase {
    std::string name;
    std::vector<OrbPoint> a, b;
};

OrbPoint Map(const float h[9], OrbPoint p)
{
    const double x = p.x, y = p.y, w = h[6] * x + h[7] * y + h[8];
    return {static_cast<uint32_t>(std::lround((h[0] * x + h[1] * y + h[2]) / w)),
            static_cast<uint32_t>(std::lround((h[3] * x + h[4] * y + h[5]) / w))};
}

std::vector<PairCase> PairCases()
{
    std::vector<PairCase> out;
    std::mt19937 rng(42);
    std::uniform_int_distribution<uint32_t> px(0, 639), py(0, 479);
    const float turn[9] = {0.99f, -0.06f, 25.0f, 0.06f, 0.99f, -18.0f, 0, 0, 1};
    // Inliers of a homography among outliers of several ratios: the bound
    // drops at different points of a batch.
    for (int outlierPct : {0, 10, 30, 50, 70, 90}) {
        for (int n : {12, 60, 300}) {
            PairCase c{"inliers n=" + std::to_string(n) + " outliers=" + std::to_string(outlierPct) + "%", {}, {}};
            for (int i = 0; i < n; i++) {
                OrbPoint p{px(rng), py(rng)};
                c.a.push_back(p);
                c.b.push_back(static_cast<int>(rng() % 100) < outlierPct ? OrbPoint{px(rng), py(rng)} : Map(turn, p));
            }
            out.push_back(c);
        }
    }
    // Tiny sets: four or five pairs (no winner possible with four).
    for (int n : {4, 5, 6}) {
        PairCase c{"tiny n=" + std::to_string(n), {}, {}};
        const OrbPoint corners[6] = {{10, 10}, {600, 30}, {40, 450}, {620, 470}, {320, 240}, {200, 100}};
        for (int i = 0; i < n; i++) {
            c.a.push_back(corners[i]);
            c.b.push_back({corners[i].x + 7, corners[i].y + 3});
        }
        out.push_back(c);
    }
    // No sample can be drawn: the error at the first iteration.
    out.push_back({"all close", {{100, 100}, {150, 120}, {120, 160}, {170, 170}, {130, 130}},
                   {{100, 100}, {150, 120}, {120, 160}, {170, 170}, {130, 130}}});
    // Draws that fail only now and then: most A points lie within 141 pixels
    // of most B points, with a few far pairs.
    for (int rep = 0; rep < 6; rep++) {
        PairCase c{"mostly close rep " + std::to_string(rep), {}, {}};
        std::uniform_int_distribution<uint32_t> near(200, 290);
        for (int i = 0; i < 9; i++) {
            c.a.push_back({near(rng), near(rng)});
            c.b.push_back({near(rng), near(rng)});
        }
        for (int i = 0; i < 2 + rep % 3; i++) {
            c.a.push_back({px(rng), py(rng)});
            c.b.push_back({px(rng), py(rng)});
        }
        out.push_back(c);
    }
    return out;
}

// The log lines of one call without the line numbers of the prefixes
// ("[name, 123] " becomes "[name] ").
std::string LogWithoutLines()
{
    const std::string all = LogCapture::Get().All();
    std::string out;
    for (size_t i = 0; i < all.size(); i++) {
        if (all[i] == ',') {
            size_t j = i + 1;
            while (j < all.size() && all[j] == ' ') {
                j++;
            }
            size_t digits = j;
            while (digits < all.size() && all[digits] >= '0' && all[digits] <= '9') {
                digits++;
            }
            if (digits > j && digits < all.size() && all[digits] == ']') {
                i = digits - 1;
                continue;
            }
        }
        out += all[i];
    }
    return out;
}

// The count of the debug line "ransac iterations = N", or -1.
int IterationsRun(const std::string &log)
{
    const std::string key = "ransac iterations = ";
    const size_t at = log.find(key);
    return at == std::string::npos ? -1 : std::atoi(log.c_str() + at + key.size());
}

struct Outcome {
    KRetCode rc;
    int32_t n;
    float h[9];
    std::vector<OrbPoint> a, b;
    std::string log;
};

Outcome Estimate(const PairCase &c, bool sequential, int32_t maxIterations, float threshold)
{
    Outcome o;
    o.a = c.a;
    o.b = c.b;
    std::vector<uint8_t> scratch(c.a.size() * orb::kScratchBytesPerPair + 64, 0);
    orb::PairSet set{o.a.data(), o.b.data(), static_cast<int32_t>(c.a.size())};
    for (float &x : o.h) {
        x = -5.0f;
    }
    LogCapture::Get().Clear();
    o.rc = sequential ? orb::RansacLoopSequential(set, o.h, {maxIterations, threshold, 0.9995f}, scratch.data())
                      : orb::RansacLoopBatched(set, o.h, {maxIterations, threshold, 0.9995f}, scratch.data());
    o.n = set.n;
    o.log = LogWithoutLines();
    return o;
}

// Same return code, matrix bits, pair count, pair order and messages
// (including the iteration count of the debug line) on every case.
TEST(OrbRansacBatched, SameOutcomeAsTheSequentialLoop)
{
    for (const PairCase &c : PairCases()) {
        for (int32_t maxIterations : {1, 7, 8, 9, 150}) {
            for (float threshold : {16.0f, 255.0f}) {
                const Outcome s = Estimate(c, true, maxIterations, threshold);
                const Outcome b = Estimate(c, false, maxIterations, threshold);
                const std::string what = c.name + " max " + std::to_string(maxIterations) + " threshold " +
                                         std::to_string(threshold);
                ASSERT_EQ(s.rc, b.rc) << what;
                ASSERT_EQ(s.n, b.n) << what;
                EXPECT_TRUE(SameBits(s.h, b.h, 9)) << what;
                EXPECT_EQ(std::memcmp(s.a.data(), b.a.data(), s.a.size() * sizeof(OrbPoint)), 0) << what;
                EXPECT_EQ(std::memcmp(s.b.data(), b.b.data(), s.b.size() * sizeof(OrbPoint)), 0) << what;
                EXPECT_EQ(s.log, b.log) << what;
            }
        }
    }
}

// The cases above do reach what they are meant to reach: a failed draw after
// some iterations, a failure at the first one, and a bound that stops the
// loop inside a batch.
TEST(OrbRansacBatched, CasesReachFailuresAndEarlyStops)
{
    bool lateFailure = false, firstFailure = false, earlyStop = false;
    for (const PairCase &c : PairCases()) {
        const Outcome b = Estimate(c, false, 150, 255.0f);
        if (b.rc != RC_OK) {
            // Draws that succeed before the failing one.
            std::vector<OrbPoint> a = c.a, bb = c.b;
            orb::PairSet set{a.data(), bb.data(), static_cast<int32_t>(a.size())};
            uint64_t state = ~0ull;
            int good = 0;
            OrbPoint sa[4], sb[4];
            while (good < 150 && orb::DrawSelectionSet(sa, sb, set, state)) {
                good++;
            }
            (good > 0 ? lateFailure : firstFailure) = true;
            EXPECT_NE(b.log.find("OrbExtractBase: [GetSelectionS] Ransac GetSelectionSet failed"), std::string::npos)
                << b.log;
            EXPECT_NE(b.log.find("OrbExtractMatchHandle: [RansacEstimat] GetSelectionSet failed"), std::string::npos)
                << b.log;
            continue;
        }
        const int run = IterationsRun(b.log);
        ASSERT_GE(run, 0) << b.log;
        earlyStop = earlyStop || (run < 150 && run % orb::kJacobiLanes != 0);
    }
    EXPECT_TRUE(lateFailure);
    EXPECT_TRUE(firstFailure);
    EXPECT_TRUE(earlyStop);
}

} // namespace
