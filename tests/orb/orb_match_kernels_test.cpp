// The matcher's kernels, every build this machine runs against the plain one:
// the window search (window edges, wrapping differences, the taken set, ties,
// the 512 / index 0 rule) and the Hamming distances. Inputs sit at the end of
// a page followed by an inaccessible one, so a read past an end faults also
// without the address sanitizer (and under qemu).

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "OrbGuardedBytes.h"
#include "OrbKernelVariants.h"
#include "algo/regis/orb/OrbDispatch.h"
#include "algo/regis/orb/OrbBestMatch.h"
#include "algo/regis/orb/OrbHamming.h"

namespace {

using BestMatchBuild = orbtest::KernelBuild<orb::BestMatchFn>;
using HammingBuild = orbtest::KernelBuild<orb::HammingManyFn>;

// The builds other than the reference that can run here.
std::vector<BestMatchBuild> BestMatchBuilds()
{
    std::vector<BestMatchBuild> out;
#if defined(__x86_64__)
    if (orb::BestMatchAvx2Available()) {
        out.push_back({"avx2", &orb::BestMatchAvx2});
    }
#elif defined(__aarch64__)
    out.push_back({"neon", &orb::BestMatchNeon});
#endif
    return out;
}

std::vector<HammingBuild> HammingBuilds()
{
    std::vector<HammingBuild> out;
#if defined(__x86_64__)
    if (orb::HammingAvx2Available()) {
        out.push_back({"avx2", &orb::HammingManyAvx2});
    }
#elif defined(__aarch64__)
    out.push_back({"neon", &orb::HammingManyNeon});
#endif
#if defined(QOMOD_ORB_HAVE_POPCNT)
    if (orb::HammingPopcntAvailable()) {
        out.push_back({"popcnt", &orb::HammingManyPopcnt});
    }
#endif
    return out;
}

// Names, once per run, the builds compared with the reference below and the
// one the dispatch selects (the aarch64 run must list neon). When the two
// kernels' choices differ (POPCNT without AVX2), both are named.
class VariantReport : public ::testing::Environment {
public:
    void SetUp() override
    {
        std::vector<std::string> names;
        for (const BestMatchBuild &b : BestMatchBuilds()) {
            names.emplace_back(b.name);
        }
        for (const HammingBuild &b : HammingBuilds()) {
            names.emplace_back(b.name);
        }
        const std::string search = orbtest::BuildName(BestMatchBuilds(), orb::BestMatchKernel(), &orb::BestMatchRef);
        const std::string hamming = orbtest::BuildName(HammingBuilds(), orb::HammingMany(), &orb::HammingManyRef);
        const std::string selected = search == hamming ? search : "window search " + search + ", distances " + hamming;
        orbtest::PrintVariantLine("matching", names, selected);
    }
};
::testing::Environment *const kVariantReport = ::testing::AddGlobalTestEnvironment(new VariantReport);

using orbtest::GuardedBytes;

// ---- Window search: a fixture small enough to state every answer ----------

struct Pt {
    int32_t x, y;
    int flips;  // bits flipped in the first bytes of the shared base pattern
};

struct FixtureCase {
    const char *what;
    std::vector<Pt> targets, fixed;
    std::vector<uint16_t> index, dist;
};

void FlipFirst(uint8_t *d, int bits)
{
    for (int b = 0; b < bits; b++) {
        d[b / 8] = static_cast<uint8_t>(d[b / 8] ^ (1u << (b % 8)));
    }
}

void RunFixture(const FixtureCase &c, orb::BestMatchFn fn)
{
    const uint32_t tn = static_cast<uint32_t>(c.targets.size()), fn_ = static_cast<uint32_t>(c.fixed.size());
    GuardedBytes td(tn * 64, 0), fd(fn_ * 64, 0);
    std::vector<int32_t> tx, ty, fx, fy;
    uint8_t pattern[64];
    for (int k = 0; k < 64; k++) {
        pattern[k] = static_cast<uint8_t>(k * 37 + 11);
    }
    auto fill = [&pattern](const std::vector<Pt> &pts, uint8_t *desc, std::vector<int32_t> &xs,
                           std::vector<int32_t> &ys) {
        for (size_t i = 0; i < pts.size(); i++) {
            xs.push_back(pts[i].x);
            ys.push_back(pts[i].y);
            std::memcpy(desc + 64 * i, pattern, 64);
            // 512 flips: every bit, the largest distance.
            FlipFirst(desc + 64 * i, pts[i].flips);
        }
    };
    fill(c.targets, td.data(), tx, ty);
    fill(c.fixed, fd.data(), fx, fy);
    const orb::BestMatchInput in{tx.data(), ty.data(), td.data(), tn, fx.data(), fy.data(), fd.data(), fn_};
    std::vector<uint16_t> index(tn, 0xAAAA), dist(tn, 0xAAAA);
    fn(in, index.data(), dist.data());
    EXPECT_EQ(index, c.index);
    EXPECT_EQ(dist, c.dist);
}

const std::vector<FixtureCase> &FixtureCases()
{
    // Distances between two points are |flips_t - flips_f| (both flip a
    // prefix of the same pattern).
    static const std::vector<FixtureCase> cases = {
        {"window edges: 199 in, 200 out; then the taken point is passed over",
         {{300, 300, 0}, {300, 300, 0}},
         {{500, 300, 0}, {101, 300, 5}, {300, 100, 0}, {300, 499, 3}},
         {3, 1},
         {3, 5}},
        {"equal distances: the lowest free index, then the next; an empty window gives 512 / index 0",
         {{50, 50, 0}, {50, 50, 0}, {50, 50, 0}, {50, 50, 0}},
         {{900, 50, 0}, {60, 60, 7}, {40, 40, 7}, {50, 249, 8}},
         {1, 2, 3, 0},
         {7, 7, 8, 512}},
        {"ties across blocks and in the last partial block",
         {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
         {{1, 1, 20}, {2, 2, 20}, {3, 3, 4}, {4, 4, 20}, {5, 5, 20}, {6, 6, 20}, {7, 7, 4}, {8, 8, 20}, {9, 9, 3}},
         {8, 2, 6, 0},
         {3, 4, 4, 20}},
        {"a distance of 512 is never chosen, and index 0 is taken even so",
         {{10, 10, 512}, {10, 300, 0}},
         {{10, 300, 0}, {10, 300, 100}, {10, 10, 0}},
         {0, 1},
         {512, 100}},
        {"differences wrap at 32 bits; a difference of INT_MIN is outside the window",
         {{INT32_MAX - 15, 5, 0}, {0, 1000, 0}},
         {{-300, 5, 0}, {INT32_MIN + 16, 5, 9}, {INT32_MIN, 1000, 0}, {INT32_MIN + 100, INT32_MIN + 100, 0}},
         {1, 0},
         {9, 512}},
        {"no fixed points", {{0, 0, 0}, {5, 5, 1}}, {}, {0, 0}, {512, 512}},
        {"no targets", {}, {{0, 0, 0}}, {}, {}},
    };
    return cases;
}

TEST(OrbMatchKernels, WindowSearchAnswersOfAHandMadeFixture)
{
    std::vector<BestMatchBuild> builds = BestMatchBuilds();
    builds.insert(builds.begin(), {"reference", &orb::BestMatchRef});
    for (const BestMatchBuild &b : builds) {
        for (const FixtureCase &c : FixtureCases()) {
            SCOPED_TRACE(testing::Message() << b.name << ": " << c.what);
            RunFixture(c, b.fn);
        }
    }
}

// ---- Window search: generated inputs against the reference -----------------

enum class Coords { Scene, WindowEdges, Wrapping };
// NearTies: copies of a few patterns with up to three bits flipped, so most
// distances within a window are equal or one apart.
enum class Descs { Random, NearTies, Extremes };

struct SearchCase {
    uint32_t tn, fn;
    Coords coords;
    Descs descs;
};

const char *Name(Coords c) { return c == Coords::Scene ? "scene" : c == Coords::WindowEdges ? "window edges" : "wrapping"; }
const char *Name(Descs d) { return d == Descs::Random ? "random" : d == Descs::NearTies ? "near ties" : "extremes"; }

TEST(OrbMatchKernels, WindowSearchBuildsGiveTheReferenceIndicesAndDistances)
{
    const SearchCase cases[] = {
        {0, 17, Coords::Scene, Descs::Random},          {17, 0, Coords::Scene, Descs::Random},
        {1, 1, Coords::WindowEdges, Descs::NearTies},   {1, 17, Coords::WindowEdges, Descs::NearTies},
        {17, 1, Coords::Scene, Descs::NearTies},        {17, 17, Coords::WindowEdges, Descs::Extremes},
        {17, 17, Coords::Wrapping, Descs::NearTies},    {1024, 1024, Coords::Scene, Descs::NearTies},
        {1024, 1024, Coords::WindowEdges, Descs::NearTies}, {1024, 1023, Coords::Wrapping, Descs::Random},
        {1024, 17, Coords::Scene, Descs::Extremes},     {17, 1024, Coords::WindowEdges, Descs::Random},
        {301, 97, Coords::Scene, Descs::Random},        {5, 1025, Coords::Scene, Descs::NearTies},
    };
    const std::vector<BestMatchBuild> builds = BestMatchBuilds();
    std::mt19937 rng(20261222);
    for (const SearchCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "tn " << c.tn << " fn " << c.fn << ", " << Name(c.coords) << ", "
                                        << Name(c.descs));
        // Target descriptors one byte off alignment; each array ends at a guard page.
        GuardedBytes txb(4 * c.tn, 0), tyb(4 * c.tn, 0), fxb(4 * c.fn, 0), fyb(4 * c.fn, 0);
        GuardedBytes td(64 * c.tn, 1), fd(64 * c.fn, 0);
        uint8_t patterns[3][64];
        for (auto &p : patterns) {
            for (uint8_t &v : p) {
                v = static_cast<uint8_t>(rng());
            }
        }
        auto coord = [&](int32_t &x, int32_t &y) {
            if (c.coords == Coords::Scene) {
                x = static_cast<int32_t>(rng() % 640);
                y = static_cast<int32_t>(rng() % 480);
            } else if (c.coords == Coords::WindowEdges) {
                // Differences of 0, ±1, ±199, ±200, ±398 ... in both axes.
                const int32_t offs[] = {-200, -199, -1, 0, 199, 200};
                x = 1000 + offs[rng() % 6];
                y = 1000 + offs[rng() % 6];
            } else {
                // Near both ends of the 32-bit range and near 0: differences wrap.
                const int32_t ends[] = {INT32_MAX - 100, INT32_MIN, 0, -100};
                x = static_cast<int32_t>(static_cast<uint32_t>(ends[rng() % 4]) + rng() % 101);
                y = static_cast<int32_t>(static_cast<uint32_t>(ends[rng() % 4]) + rng() % 101);
            }
        };
        auto desc = [&](uint8_t *d) {
            if (c.descs == Descs::Random) {
                for (int k = 0; k < 64; k++) {
                    d[k] = static_cast<uint8_t>(rng());
                }
            } else if (c.descs == Descs::NearTies) {
                std::memcpy(d, patterns[rng() % 3], 64);
                for (uint32_t flips = rng() % 4; flips > 0; flips--) {
                    const uint32_t bit = rng() % 512;
                    d[bit / 8] = static_cast<uint8_t>(d[bit / 8] ^ (1u << (bit % 8)));
                }
            } else {
                // 0 or 512 apart (the latter is never a match).
                std::memset(d, rng() % 2 != 0 ? 0xFF : 0x00, 64);
            }
        };
        int32_t *tx = txb.words(), *ty = tyb.words(), *fx = fxb.words(), *fy = fyb.words();
        for (uint32_t i = 0; i < c.tn; i++) {
            coord(tx[i], ty[i]);
            desc(td.data() + 64 * i);
        }
        for (uint32_t i = 0; i < c.fn; i++) {
            coord(fx[i], fy[i]);
            desc(fd.data() + 64 * i);
        }
        const orb::BestMatchInput in{tx, ty, td.data(), c.tn, fx, fy, fd.data(), c.fn};
        std::vector<uint16_t> wantIndex(c.tn, 0xAAAA), wantDist(c.tn, 0xAAAA);
        orb::BestMatchRef(in, wantIndex.data(), wantDist.data());
        for (const BestMatchBuild &b : builds) {
            SCOPED_TRACE(b.name);
            std::vector<uint16_t> index(c.tn, 0xAAAA), dist(c.tn, 0xAAAA);
            b.fn(in, index.data(), dist.data());
            EXPECT_EQ(index, wantIndex);
            EXPECT_EQ(dist, wantDist);
        }
    }
}

// ---- Hamming distances ---------------------------------------------------------

TEST(OrbMatchKernels, HammingBuildsGiveTheReferenceDistances)
{
    constexpr uint32_t kBase = 1024;
    std::mt19937 rng(909);
    GuardedBytes base(64 * kBase, 0);
    for (uint32_t i = 0; i < 64 * kBase; i++) {
        base.data()[i] = static_cast<uint8_t>(rng());
    }
    // Descriptor 0 all zeros, 1 all ones, 2 alternating, the last random:
    // against an all-ones query they are 512, 0, 256 apart.
    std::memset(base.data(), 0x00, 64);
    std::memset(base.data() + 64, 0xFF, 64);
    std::memset(base.data() + 128, 0x55, 64);
    struct Query {
        const char *what;
        int fill;  // -1: random
    };
    const Query queries[] = {{"all ones", 0xFF}, {"all zeros", 0x00}, {"random", -1}};
    const uint32_t counts[] = {0, 1, 3, 4, 5, 17, 1024};
    const std::vector<HammingBuild> builds = HammingBuilds();
    for (const Query &qc : queries) {
        // One byte off alignment, ending at a guard page.
        GuardedBytes query(64, 1);
        for (int k = 0; k < 64; k++) {
            query.data()[k] = static_cast<uint8_t>(qc.fill >= 0 ? qc.fill : static_cast<int>(rng() & 0xFF));
        }
        for (const uint32_t n : counts) {
            SCOPED_TRACE(testing::Message() << qc.what << " query, n " << n);
            GuardedBytes idxb(2 * n, 0);
            auto *idx = reinterpret_cast<uint16_t *>(idxb.data());
            // The first indices reach the extremes and the last descriptor;
            // the rest are scattered with repeats.
            const uint16_t lead[] = {0, 1, 2, kBase - 1};
            for (uint32_t i = 0; i < n; i++) {
                idx[i] = i < 4 ? lead[i] : static_cast<uint16_t>(rng() % kBase);
            }
            std::vector<uint16_t> want(n, 0xAAAA);
            orb::HammingManyRef(query.data(), base.data(), idx, n, want.data());
            if (qc.fill == 0xFF && n >= 3) {
                EXPECT_EQ(want[0], 512);
                EXPECT_EQ(want[1], 0);
                EXPECT_EQ(want[2], 256);
            }
            for (const HammingBuild &b : builds) {
                SCOPED_TRACE(b.name);
                // One slot past n shows a write beyond the count.
                std::vector<uint16_t> got(n + 1, 0xAAAA);
                b.fn(query.data(), base.data(), idx, n, got.data());
                EXPECT_EQ(got[n], 0xAAAA);
                got.resize(n);
                EXPECT_EQ(got, want);
            }
        }
    }
}

// ---- Run-time choice -----------------------------------------------------------

TEST(OrbMatchKernels, DispatchPicksTheVectorBuildUnlessTheReferenceIsForced)
{
    const bool envForced = orb::EnvForcesReference();
    orb::SetBestMatchForceReference(false);
    orb::SetHammingForceReference(false);
    if (envForced) {
        EXPECT_EQ(orb::BestMatchKernel(), &orb::BestMatchRef);
        EXPECT_EQ(orb::HammingMany(), &orb::HammingManyRef);
    } else {
#if defined(__aarch64__)
        EXPECT_EQ(orb::BestMatchKernel(), &orb::BestMatchNeon);
        EXPECT_EQ(orb::HammingMany(), &orb::HammingManyNeon);
#elif defined(__x86_64__)
        if (orb::BestMatchAvx2Available()) {
            EXPECT_EQ(orb::BestMatchKernel(), &orb::BestMatchAvx2);
        }
        if (orb::HammingAvx2Available()) {
            EXPECT_EQ(orb::HammingMany(), &orb::HammingManyAvx2);
        }
#endif
    }
    orb::SetBestMatchForceReference(true);
    orb::SetHammingForceReference(true);
    EXPECT_EQ(orb::BestMatchKernel(), &orb::BestMatchRef);
    EXPECT_EQ(orb::HammingMany(), &orb::HammingManyRef);
    orb::SetBestMatchForceReference(false);
    orb::SetHammingForceReference(false);
}

} // namespace
