// The vector builds of the descriptor kernels against their plain builds:
// steered sampling and orientation moments give the same bytes for points at
// and beyond the borders, odd sizes and strides, misaligned images ending at
// a page boundary, every orientation quadrant and exact halves; the engine
// gives the same descriptors with the vector builds as with the plain ones.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "OrbGuardedBytes.h"
#include "OrbKernelVariants.h"
#include "OrbTestSupport.h"
#include "algo/regis/orb/ORBExtractMatchHandle.h"
#include "algo/regis/orb/OrbDescriptor.h"
#include "algo/regis/orb/OrbDispatch.h"
#include "algo/regis/orb/OrbExtractBase.h"
#include "algo/regis/orb/OrbPattern.h"

namespace {

struct DescribeBuild {
    const char *name;
    orb::DescribeFn fn;
    orb::MomentsFn moments;
};

// The vector builds this machine can run.
std::vector<DescribeBuild> VectorBuilds()
{
    std::vector<DescribeBuild> out;
#if defined(__x86_64__)
    if (orb::DescribeAvx2Available()) {
        out.push_back({"avx2", &orb::DescribeAvx2, &orb::MomentsAvx2});
    }
#elif defined(__aarch64__)
    out.push_back({"neon", &orb::DescribeNeon, &orb::MomentsNeon});
#endif
    return out;
}

std::string BuildName(orb::DescribeFn fn) { return orbtest::BuildName(VectorBuilds(), fn, &orb::DescribeRef); }

// Names, once per run, the builds compared with the plain ones below and
// the one the dispatch selects (the aarch64 run must list neon).
class VariantReport : public ::testing::Environment {
public:
    void SetUp() override
    {
        std::vector<std::string> names;
        for (const DescribeBuild &b : VectorBuilds()) {
            names.emplace_back(b.name);
        }
        orbtest::PrintVariantLine("descriptor", names, BuildName(orb::DescribeKernel()));
    }
};
::testing::Environment *const kVariantReport = ::testing::AddGlobalTestEnvironment(new VariantReport);

using orbtest::GuardedBytes;

// Fast deterministic bytes (images of several megabytes are filled under
// emulation).
struct XorShift {
    uint64_t s;
    uint32_t operator()()
    {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return static_cast<uint32_t>(s >> 16);
    }
};

enum class Content { kRandom, kTwoLevel };

void Fill(uint8_t *p, size_t n, Content content, XorShift &rng)
{
    for (size_t i = 0; i < n; i++) {
        const uint32_t r = rng();
        // Two grey levels make half of all pairs equal: the strict comparison
        // must give 0 there.
        p[i] = content == Content::kRandom ? static_cast<uint8_t>(r) : static_cast<uint8_t>((r & 1) * 255);
    }
}

struct Pattern {
    std::vector<float> x = std::vector<float>(kOrbPatternPoints);
    std::vector<float> y = std::vector<float>(kOrbPatternPoints);
    Pattern()
    {
        for (int i = 0; i < kOrbPatternPoints; i++) {
            x[i] = static_cast<float>(kOrbPattern[i][0]);
            y[i] = static_cast<float>(kOrbPattern[i][1]);
        }
    }
};

constexpr int kReach = 79;  // points this far inside may take the far path

struct Steering {
    float c, s;
};

// Exact halves put many rotated coordinates on a rounding tie (halves go
// away from zero); the axes and random angles of each quadrant follow.
std::vector<Steering> Steerings(XorShift &rng)
{
    std::vector<Steering> out = {{0.5f, 0.5f},  {-0.5f, 0.5f}, {0.5f, -0.25f}, {-0.75f, -0.5f}, {0.25f, -0.75f},
                                 {1.0f, 0.0f},  {0.0f, 1.0f},  {-1.0f, 0.0f},  {0.0f, -1.0f}};
    for (int quadrant = 0; quadrant < 4; quadrant++) {
        for (int k = 0; k < 6; k++) {
            const double angle = (quadrant + (rng() % 10000) / 10000.0) * (M_PI / 2);
            out.push_back({static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle))});
        }
    }
    return out;
}

struct Point {
    int x, y;
};

std::vector<Point> TestPoints(int w, int h, XorShift &rng)
{
    std::vector<Point> pts = {{0, 0},     {w - 1, 0},     {0, h - 1},         {w - 1, h - 1}, {-1, -1},
                              {w, h},     {w / 2, h / 2}, {-40, h / 2},       {w + 40, 1},    {w / 3, -kReach},
                              {15, 15},   {16, 16},       {w - 16, h - 16},   {-200, -300}};
    for (int k = 0; k < 40; k++) {
        pts.push_back({static_cast<int>(rng() % static_cast<uint32_t>(w + 40)) - 20,
                       static_cast<int>(rng() % static_cast<uint32_t>(h + 40)) - 20});
    }
    if (w > 2 * kReach && h > 2 * kReach) {
        pts.push_back({kReach, kReach});
        pts.push_back({w - 1 - kReach, h - 1 - kReach});
        for (int k = 0; k < 20; k++) {
            pts.push_back({kReach + static_cast<int>(rng() % static_cast<uint32_t>(w - 2 * kReach)),
                           kReach + static_cast<int>(rng() % static_cast<uint32_t>(h - 2 * kReach))});
        }
    }
    return pts;
}

struct Geometry {
    int w, h, stride, misalign;
    const char *what;
};

// Sizes below the pattern's reach mirror most points; the tiny ones fold
// coordinates that stay outside after one reflection (clamped); the widest
// puts coordinates where float steps are whole pixels.
const Geometry kGeometries[] = {
    {1, 1, 1, 0, "one pixel"},
    {5, 3, 7, 1, "a few pixels"},
    {61, 47, 66, 1, "below the pattern's reach"},
    {255, 211, 255, 1, "odd width, stride = width"},
    {333, 241, 341, 3, "odd width and stride"},
    {641, 479, 672, 1, "the engine's size plus one column"},
    {(1 << 23) + 37, 2, (1 << 23) + 37, 1, "columns where a float step is one pixel"},
};

TEST(OrbDescriptorKernels, SamplingGivesTheReferenceBytes)
{
    std::vector<DescribeBuild> builds = VectorBuilds();
    if (builds.empty()) {
        GTEST_SKIP() << "no vector build on this CPU: only the reference runs";
    }
    // The reference told that an axis stays inside must agree with itself
    // mirroring everything.
    builds.push_back({"reference", &orb::DescribeRef, nullptr});
    const Pattern pat;
    XorShift rng{0x9E3779B97F4A7C15ull};
    const std::vector<Steering> steerings = Steerings(rng);
    for (const Geometry &g : kGeometries) {
        for (Content content : {Content::kRandom, Content::kTwoLevel}) {
            const size_t bytes = static_cast<size_t>(g.stride) * (g.h - 1) + g.w;
            GuardedBytes buf(bytes + g.misalign);
            ASSERT_NE(buf.data(), nullptr);
            Fill(buf.data(), buf.size(), content, rng);
            const uint8_t *img = buf.data() + g.misalign;
            const std::vector<Point> pts = TestPoints(g.w, g.h, rng);
            for (size_t k = 0; k < pts.size(); k++) {
                const Point p = pts[k];
                // Every point under a few steerings, the exact halves first
                // for the first points.
                for (size_t t = 0; t < 3; t++) {
                    const Steering st = steerings[(k * 3 + t) % steerings.size()];
                    const float fx = static_cast<float>(p.x), fy = static_cast<float>(p.y);
                    alignas(32) int32_t cols[kOrbPatternPoints], rows[kOrbPatternPoints];
                    uint8_t want[64], got[64];
                    orb::DescribeRef(pat.x.data(), pat.y.data(), st.c, st.s, fx, fy, false, g.w, g.h, g.stride, img,
                                     cols, rows, want);
                    // Every reach the point allows: mirroring both axes always,
                    // skipping it on an axis whose borders are both kReach away.
                    const bool colsInside = p.x >= kReach && p.x + kReach < g.w;
                    const bool rowsInside = p.y >= kReach && p.y + kReach < g.h;
                    std::vector<int32_t> reaches = {orb::kReachMirrorBoth};
                    if (colsInside) {
                        reaches.push_back(orb::kReachMirrorRows);
                    }
                    if (rowsInside) {
                        reaches.push_back(orb::kReachMirrorCols);
                    }
                    if (colsInside && rowsInside) {
                        reaches.push_back(orb::kReachInside);
                    }
                    for (const DescribeBuild &b : builds) {
                        for (int32_t reach : reaches) {
                            std::memset(got, 0xA5, sizeof(got));
                            b.fn(pat.x.data(), pat.y.data(), st.c, st.s, fx, fy, reach, g.w, g.h, g.stride, img,
                                 cols, rows, got);
                            ASSERT_EQ(std::memcmp(want, got, 64), 0)
                                << b.name << " " << g.what << " (" << g.w << "x" << g.h << " stride " << g.stride
                                << ") point " << p.x << "," << p.y << " c=" << st.c << " s=" << st.s << " reach "
                                << reach << (content == Content::kTwoLevel ? " two-level" : "");
                        }
                    }
                }
            }
        }
    }
}

// Steerings under which fusing one multiply with the add or subtract of the
// rotation (c·x - s·y and s·x + c·y, each in the two ways a compiler may fuse
// it) rounds a coordinate of the point (fx, fy) to another integer than the
// separate operations do. Random angles seldom show it (the two differ by
// about a unit in the last place of a product), so each is built: a random
// pair is moved, one float step at a time in the coefficient of the rounded
// product, across the value that puts one pattern point on a half.
float Separate(int form, float c, float s, float x, float y, float fx, float fy)
{
    return form < 2 ? c * x - s * y + fx : s * x + c * y + fy;
}

float Fused(int form, float c, float s, float x, float y, float fx, float fy)
{
    switch (form) {
    case 0: return std::fma(c, x, -(s * y)) + fx;
    case 1: return std::fma(-s, y, c * x) + fx;
    case 2: return std::fma(s, x, c * y) + fy;
    default: return std::fma(c, y, s * x) + fy;
    }
}

std::vector<Steering> FusionSensitiveSteerings(const Pattern &pat, float fx, float fy, XorShift &rng, int perForm)
{
    std::vector<Steering> out;
    for (int form = 0; form < 4; form++) {
        // Forms 0 and 3 keep c's product exact and step s; 1 and 2 step c.
        const bool stepS = form == 0 || form == 3;
        int found = 0;
        for (int tries = 0; tries < 2000 && found < perForm; tries++) {
            const int i = static_cast<int>(rng() % kOrbPatternPoints);
            const double x = pat.x[i], y = pat.y[i];
            if (std::fabs(x) < 4 || std::fabs(y) < 4) {
                continue;
            }
            const double angle = (rng() % 1000000) / 1000000.0 * 2 * M_PI;
            double c = std::cos(angle), sn = std::sin(angle);
            const double value = form < 2 ? c * x - sn * y + fx : sn * x + c * y + fy;
            const double half = std::floor(value) + 0.5;
            // Solve for the stepped coefficient that puts the point on the half.
            if (form < 2) {
                stepS ? sn = (c * x + fx - half) / y : c = (half - fx + sn * y) / x;
            } else {
                stepS ? sn = (half - fy - c * y) / x : c = (half - fy - sn * x) / y;
            }
            float cf = static_cast<float>(c), sf = static_cast<float>(sn);
            float &stepped = stepS ? sf : cf;
            const float centre = stepped;
            for (int k = -64; k <= 64; k++) {
                stepped = centre;
                for (int j = 0; j < (k < 0 ? -k : k); j++) {
                    stepped = std::nextafter(stepped, k < 0 ? -2.0f : 2.0f);
                }
                const float px = pat.x[i], py = pat.y[i];
                if (orb::RoundHalfAway(Separate(form, cf, sf, px, py, fx, fy)) !=
                    orb::RoundHalfAway(Fused(form, cf, sf, px, py, fx, fy))) {
                    out.push_back({cf, sf});
                    found++;
                    break;
                }
            }
        }
    }
    return out;
}

TEST(OrbDescriptorKernels, SamplingRoundsTheSeparateMultipliesAndAdds)
{
    const std::vector<DescribeBuild> builds = VectorBuilds();
    if (builds.empty()) {
        GTEST_SKIP() << "no vector build on this CPU: only the reference runs";
    }
    const Pattern pat;
    XorShift rng{4242};
    const int w = 641, h = 479, stride = 643;
    std::vector<uint8_t> img(static_cast<size_t>(stride) * h);
    Fill(img.data(), img.size(), Content::kRandom, rng);
    const Point points[] = {{320, 240}, {5, 7}, {w - 3, 100}};
    for (const Point p : points) {
        const float fx = static_cast<float>(p.x), fy = static_cast<float>(p.y);
        const std::vector<Steering> steerings = FusionSensitiveSteerings(pat, fx, fy, rng, 4);
        ASSERT_EQ(steerings.size(), 16u) << "too few fusion-sensitive steerings at " << p.x << "," << p.y;
        const bool far = p.x >= kReach && p.y >= kReach && p.x + kReach < w && p.y + kReach < h;
        for (const Steering st : steerings) {
            alignas(32) int32_t cols[kOrbPatternPoints], rows[kOrbPatternPoints];
            uint8_t want[64], got[64];
            orb::DescribeRef(pat.x.data(), pat.y.data(), st.c, st.s, fx, fy, false, w, h, stride, img.data(), cols,
                             rows, want);
            for (const DescribeBuild &b : builds) {
                b.fn(pat.x.data(), pat.y.data(), st.c, st.s, fx, fy, far, w, h, stride, img.data(), cols, rows,
                           got);
                ASSERT_EQ(std::memcmp(want, got, 64), 0)
                    << b.name << " point " << p.x << "," << p.y << " c=" << st.c << " s=" << st.s;
            }
        }
    }
}

// The engine's half widths for the moments' patch rows.
std::vector<int32_t> EngineHalfWidths()
{
    orbtest::Engine e(64, 48);
    if (e.rc != RC_OK) {
        return {};
    }
    const int32_t *d = e.handle->orientationValueMaxX.get();
    return std::vector<int32_t>(d, d + 16);
}

enum class Patch { kRandom, kFull, kEmpty, kTwoLevel, kRightBright, kBottomBright };

TEST(OrbDescriptorKernels, VectorMomentsGiveThePlainSums)
{
    const std::vector<DescribeBuild> builds = VectorBuilds();
    if (builds.empty()) {
        GTEST_SKIP() << "no vector build on this CPU: only the reference runs";
    }
    const std::vector<int32_t> d = EngineHalfWidths();
    ASSERT_EQ(d.size(), 16u);
    orb::MomentWeights weights;
    ASSERT_TRUE(orb::BuildMomentWeights(d.data(), weights));
    XorShift rng{12345};
    // The vector moments read c[-16 .. 15] of rows -15 .. 15: the patch's
    // first byte (column -16 of row -15) and last byte (column 15 of row 15)
    // sit against guard pages.
    const int strides[] = {32, 33, 41, 64, 257};
    const Patch patches[] = {Patch::kRandom,   Patch::kFull,        Patch::kEmpty,
                             Patch::kTwoLevel, Patch::kRightBright, Patch::kBottomBright};
    for (int stride : strides) {
        const size_t n = static_cast<size_t>(stride) * 30 + 32;
        for (GuardedBytes::Side side : {GuardedBytes::kGuardAfter, GuardedBytes::kGuardBefore}) {
            GuardedBytes buf(n, 0, side);
            ASSERT_NE(buf.data(), nullptr);
            const uint8_t *c = buf.data() + 15 * stride + 16;
            for (Patch patch : patches) {
                for (int rep = 0; rep < (patch == Patch::kRandom ? 20 : 1); rep++) {
                    for (size_t i = 0; i < n; i++) {
                        const int col = static_cast<int>(i % stride) - 16, row = static_cast<int>(i / stride) - 15;
                        uint8_t v = 0;
                        switch (patch) {
                        case Patch::kRandom: v = static_cast<uint8_t>(rng()); break;
                        case Patch::kFull: v = 255; break;
                        case Patch::kEmpty: v = 0; break;
                        case Patch::kTwoLevel: v = static_cast<uint8_t>((rng() & 1) * 255); break;
                        case Patch::kRightBright: v = col > 0 ? 255 : 0; break;  // largest m10
                        case Patch::kBottomBright: v = row > 0 ? 255 : 0; break; // largest m01
                        }
                        buf.data()[i] = v;
                    }
                    int32_t r10 = 0, r01 = 0;
                    orb::MomentsRef(c, stride, d.data(), r10, r01);
                    for (const DescribeBuild &b : builds) {
                        int32_t v10 = -1, v01 = -1;
                        b.moments(c, stride, weights, v10, v01);
                        ASSERT_EQ(r10, v10) << b.name << " stride " << stride << " patch " << static_cast<int>(patch);
                        ASSERT_EQ(r01, v01) << b.name << " stride " << stride << " patch " << static_cast<int>(patch);
                    }
                }
            }
        }
    }
}

TEST(OrbDescriptorKernels, MomentWeightsRefuseHalfWidthsOutsideTheTables)
{
    const std::vector<int32_t> d = EngineHalfWidths();
    ASSERT_EQ(d.size(), 16u);
    orb::MomentWeights weights;
    EXPECT_TRUE(orb::BuildMomentWeights(d.data(), weights));
    struct Case {
        int row;
        int32_t half;
    };
    const Case cases[] = {{7, 16}, {3, -1}, {15, 100}};
    for (const Case &k : cases) {
        std::vector<int32_t> bad = d;
        bad[k.row] = k.half;
        EXPECT_FALSE(orb::BuildMomentWeights(bad.data(), weights)) << "row " << k.row << " half " << k.half;
    }
}

TEST(OrbDescriptorKernels, DispatchPairsSamplingAndMomentsAndHonoursTheReferenceHook)
{
    orb::SetDescribeForceReference(true);
    EXPECT_EQ(orb::DescribeKernel(), &orb::DescribeRef);
    orb::SetDescribeForceReference(false);
    EXPECT_EQ(orb::VectorMomentsFor(&orb::DescribeRef), nullptr);
    for (const DescribeBuild &b : VectorBuilds()) {
        EXPECT_EQ(orb::VectorMomentsFor(b.fn), b.moments) << b.name;
    }
    if (orb::EnvForcesReference()) {
        EXPECT_EQ(orb::DescribeKernel(), &orb::DescribeRef);
        return;
    }
#if defined(__aarch64__)
    EXPECT_EQ(orb::DescribeKernel(), &orb::DescribeNeon);
#elif defined(__x86_64__)
    EXPECT_EQ(orb::DescribeKernel(), orb::DescribeAvx2Available() ? &orb::DescribeAvx2 : &orb::DescribeRef);
#else
    EXPECT_EQ(orb::DescribeKernel(), &orb::DescribeRef);
#endif
}

// The engine's descriptors with the dispatched builds against the plain ones,
// on an image whose first byte follows a guard page: points along the left
// and top borders (x = 15 is the first patch inside, x = 16 the first the
// vector moments take), corners, points outside and far points.
TEST(OrbDescriptorKernels, EngineDescriptorsMatchWithAndWithoutTheVectorBuilds)
{
    const uint32_t w = 333, h = 241, stride = 347;
    orbtest::Engine e(w, h);
    ASSERT_EQ(e.rc, RC_OK);
    GuardedBytes buf(static_cast<size_t>(stride) * (h - 1) + w, 0, GuardedBytes::kGuardBefore);
    ASSERT_NE(buf.data(), nullptr);
    XorShift rng{777};
    Fill(buf.data(), buf.size(), Content::kRandom, rng);
    std::vector<FeaturePointInfo> pts;
    for (uint32_t x = 0; x < 40; x++) {
        pts.push_back({x, 15, 0, {}});
        pts.push_back({x, h - 1 - x % 20, 0, {}});
        pts.push_back({15 + x % 3, x * 6, 0, {}});
        pts.push_back({w - 1 - x, 100, 0, {}});
    }
    const FeaturePointInfo extra[] = {{0, 0, 0, {}},      {w - 1, 0, 0, {}},  {0, h - 1, 0, {}},
                                      {w - 1, h - 1, 0, {}}, {w + 9, h + 2, 0, {}}, {0xFFFFFFFFu, 3, 0, {}}};
    pts.insert(pts.end(), std::begin(extra), std::end(extra));
    for (int k = 0; k < 100; k++) {
        pts.push_back({80 + rng() % (w - 160), 80 + rng() % (h - 160), 0, {}});
    }
    const uint32_t n = static_cast<uint32_t>(pts.size());
    std::vector<uint8_t> plain(n * 64), vec(n * 64, 0xA5);
    orb::SetDescribeForceReference(true);
    ASSERT_EQ(e.handle->ComputeORBDescriptors(plain.data(), pts.data(), n, buf.data(), w, h, stride), RC_OK);
    orb::SetDescribeForceReference(false);
    ASSERT_EQ(e.handle->ComputeORBDescriptors(vec.data(), pts.data(), n, buf.data(), w, h, stride), RC_OK);
    for (uint32_t k = 0; k < n; k++) {
        ASSERT_EQ(std::memcmp(&plain[k * 64], &vec[k * 64], 64), 0)
            << BuildName(orb::DescribeKernel()) << " point " << pts[k].x << "," << pts[k].y;
    }
}

} // namespace
