// Descriptor matching: window, taken set, ordering, duplicates, the cases with
// too few candidates, argument checks and the Hamming kernels.

#include <gtest/gtest.h>

#include <random>

#include "OrbLogCapture.h"
#include "OrbTestSupport.h"
#include "algo/regis/orb/ORBExtractMatchHandle.h"
#include "algo/regis/orb/OrbHamming.h"

namespace {

using orbtest::Engine;
using orbtest::Frame;
using orbtest::LogCapture;

// Descriptor i: seeded random bits; Variant flips `bits` of them.
void RandomDesc(uint8_t *d, uint32_t seed)
{
    std::mt19937 rng(seed);
    for (int i = 0; i < 64; i++) {
        d[i] = static_cast<uint8_t>(rng());
    }
}

void Variant(const uint8_t *src, uint8_t *dst, int bits)
{
    std::memcpy(dst, src, 64);
    for (int b = 0; b < bits; b++) {
        dst[b / 8] ^= static_cast<uint8_t>(1u << (b % 8));
    }
}

void SetPoint(Frame &f, uint32_t i, uint32_t x, uint32_t y)
{
    f.points[i] = FeaturePointInfo{x, y, 5000000 + i, {}};
    std::memset(f.points[i].reserved, static_cast<int>(0x30 + i), 8);
}

TEST(OrbMatch, WindowBoundaryIs199)
{
    Engine e(64, 48);
    ASSERT_EQ(e.rc, RC_OK);
    struct Case {
        uint32_t fx, fy;
        bool inside;
    };
    const Case cases[] = {{300, 100, true}, {301, 100, false}, {100, 300, true}, {100, 301, false},
                          {0, 0, true},     {300, 300, true}};
    for (const Case &c : cases) {
        Frame t, f;
        RandomDesc(&t.desc[0], 1);
        SetPoint(t, 0, 101, 101);
        t.num = 1;
        // Fixed point 0: far away, other bits; fixed point 1: the test point
        // with an identical descriptor.
        RandomDesc(&f.desc[0], 2);
        SetPoint(f, 0, 1000, 1000);
        std::memcpy(&f.desc[64], &t.desc[0], 64);
        SetPoint(f, 1, c.fx, c.fy);
        f.num = 2;
        std::vector<MatchResult> cand;
        ORBMatchProcessParam p = orbtest::MatchParam(t, f, cand);
        ASSERT_EQ(e.handle->FilterBestPoints(p, cand), RC_OK);
        ASSERT_EQ(cand.size(), 1u);
        if (c.inside) {
            EXPECT_EQ(cand[0].fixedIndex, 1u) << c.fx << "," << c.fy;
            EXPECT_EQ(cand[0].score, 512u);
        } else {
            // Nothing qualifies: score 0 with fixed point 0.
            EXPECT_EQ(cand[0].fixedIndex, 0u) << c.fx << "," << c.fy;
            EXPECT_EQ(cand[0].score, 0u);
        }
    }
}

TEST(OrbMatch, TakenFixedPointsAndWholeRecords)
{
    Engine e(64, 48);
    ASSERT_EQ(e.rc, RC_OK);
    Frame t, f;
    // Both targets look most like fixed 2; the second one then takes its
    // second choice, fixed 0.
    RandomDesc(&f.desc[0], 10);
    RandomDesc(&f.desc[64], 11);
    RandomDesc(&f.desc[128], 12);
    for (uint32_t i = 0; i < 3; i++) {
        SetPoint(f, i, 100 + i, 100);
    }
    f.num = 3;
    Variant(&f.desc[128], &t.desc[0], 10);
    Variant(&f.desc[128], &t.desc[64], 3);
    for (int b = 0; b < 64; b++) {
        // Bytes 0..19 of fixed 0, the rest of fixed 2: about 80 bits from
        // fixed 2, 176 from fixed 0 and 256 from fixed 1.
        t.desc[64 + b] = b < 20 ? f.desc[b] : f.desc[128 + b];
    }
    SetPoint(t, 0, 110, 110);
    SetPoint(t, 1, 120, 120);
    t.num = 2;
    std::vector<MatchResult> cand;
    ORBMatchProcessParam p = orbtest::MatchParam(t, f, cand);
    ASSERT_EQ(e.handle->FilterBestPoints(p, cand), RC_OK);
    ASSERT_EQ(cand.size(), 2u);
    // Sorted by score: target 0 (10 bits off fixed 2) first.
    EXPECT_EQ(cand[0].targetFeaturePointInfo.x, 110u);
    EXPECT_EQ(cand[0].fixedIndex, 2u);
    EXPECT_EQ(cand[0].score, 502u);
    EXPECT_EQ(cand[1].targetFeaturePointInfo.x, 120u);
    EXPECT_EQ(cand[1].fixedIndex, 0u);
    // The whole point records travel, their last 8 bytes included.
    EXPECT_EQ(cand[0].fixedFeaturePointInfo.x, 102u);
    EXPECT_EQ(cand[0].fixedFeaturePointInfo.score, 5000002u);
    EXPECT_EQ(cand[0].fixedFeaturePointInfo.reserved[7], 0x32);
    EXPECT_EQ(cand[0].targetFeaturePointInfo.reserved[0], 0x30);
}

TEST(OrbMatch, EqualDistancesTakeTheLowerIndex)
{
    Engine e(64, 48);
    ASSERT_EQ(e.rc, RC_OK);
    Frame t, f;
    RandomDesc(&t.desc[0], 20);
    Variant(&t.desc[0], &f.desc[0], 5);
    Variant(&t.desc[0], &f.desc[64], 5);
    // Both fixed descriptors are the same 5 bits away.
    SetPoint(f, 0, 50, 50);
    SetPoint(f, 1, 60, 60);
    f.num = 2;
    SetPoint(t, 0, 55, 55);
    t.num = 1;
    std::vector<MatchResult> cand;
    ORBMatchProcessParam p = orbtest::MatchParam(t, f, cand);
    ASSERT_EQ(e.handle->FilterBestPoints(p, cand), RC_OK);
    EXPECT_EQ(cand[0].fixedIndex, 0u);
}

TEST(OrbMatch, DuplicatesKeepTheFirstOfEachFixedPoint)
{
    Engine e(64, 48);
    ASSERT_EQ(e.rc, RC_OK);
    std::vector<MatchResult> list(5);
    const uint32_t fixed[5] = {0, 3, 0, 7, 0};
    const uint32_t score[5] = {500, 400, 300, 200, 100};
    for (int i = 0; i < 5; i++) {
        std::memset(&list[i], 0, sizeof(MatchResult));
        list[i].fixedIndex = fixed[i];
        list[i].score = score[i];
    }
    ASSERT_EQ(e.handle->FilterDuplicatePoints(list), RC_OK);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].score, 500u);
    EXPECT_EQ(list[1].score, 400u);
    EXPECT_EQ(list[2].score, 200u);
}

TEST(OrbMatch, FewerThanFourCandidatesGiveTheIdentity)
{
    Engine e(64, 48);
    ASSERT_EQ(e.rc, RC_OK);
    struct Case {
        const char *name;
        uint32_t targets;
        uint32_t fixedNum;
    };
    // Three targets with three distinct matches; targets with an empty fixed
    // set all land on fixed point 0; no targets at all.
    const Case cases[] = {{"three", 3, 3}, {"empty fixed set", 6, 0}, {"empty target set", 0, 3}};
    LogCapture &log = LogCapture::Get();
    for (const Case &c : cases) {
        Frame t, f;
        for (uint32_t i = 0; i < 8; i++) {
            RandomDesc(&f.desc[i * 64], 30 + i);
            Variant(&f.desc[i * 64], &t.desc[i * 64], 2);
            SetPoint(f, i, 100 + 20 * i, 100);
            SetPoint(t, i, 101 + 20 * i, 101);
        }
        t.num = c.targets;
        f.num = c.fixedNum;
        std::vector<MatchResult> results;
        ORBMatchProcessParam p = orbtest::MatchParam(t, f, results);
        for (float &v : p.hMatrix) {
            v = 5.0f;
        }
        p.matchResultNum = 42;
        results[0].targetFeaturePointInfo.x = 4242;
        log.Clear();
        ASSERT_EQ(ORBMatchAlgoProcess(e.handle, &p, sizeof(p)), RC_OK) << c.name;
        const float id[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        for (int i = 0; i < 9; i++) {
            EXPECT_EQ(p.hMatrix[i], id[i]) << c.name;
        }
        EXPECT_EQ(p.matchResultNum, 42u) << c.name;
        EXPECT_EQ(results[0].targetFeaturePointInfo.x, 4242u) << c.name;
        EXPECT_TRUE(log.Has("matched pointpairs not enough:  ")) << c.name;
    }
}

TEST(OrbMatch, ArgumentChecks)
{
    Engine e(64, 48);
    ASSERT_EQ(e.rc, RC_OK);
    struct Case {
        const char *name;
        void (*mutate)(ORBMatchProcessParam &);
        const char *message;
    };
    const Case cases[] = {
        {"pairs above max", [](ORBMatchProcessParam &p) { p.needFeaturePointPairNum = 513; },
         "needFeaturePointPairNum = 513, maxFeaturePointPairNum = 512"},
        {"fixed points null", [](ORBMatchProcessParam &p) { p.fixedFeaturePointInfos = nullptr; },
         "fixedFeaturePointInfos = (nil)"},
        {"fixed descriptors null", [](ORBMatchProcessParam &p) { p.fixedDescriptors = nullptr; },
         "fixedDescriptors = (nil)"},
        {"target points null", [](ORBMatchProcessParam &p) { p.targetFeaturePointInfos = nullptr; },
         "targetFeaturePointInfos = (nil)"},
        {"target descriptors null", [](ORBMatchProcessParam &p) { p.targetDescriptors = nullptr; },
         "targetDescriptors= (nil)"},
        {"1025 fixed", [](ORBMatchProcessParam &p) { p.fixedFeaturePointNum = 1025; }, "fixedFeaturePointNum = 1025"},
        {"1025 targets", [](ORBMatchProcessParam &p) { p.targetFeaturePointNum = 1025; },
         "targetFeaturePointNum = 1025"},
    };
    LogCapture &log = LogCapture::Get();
    Frame t, f;
    for (const Case &c : cases) {
        std::vector<MatchResult> results;
        ORBMatchProcessParam p = orbtest::MatchParam(t, f, results);
        p.hMatrix[0] = 9.0f;
        c.mutate(p);
        log.Clear();
        EXPECT_EQ(ORBMatchAlgoProcess(e.handle, &p, sizeof(p)), RC_InvalidArgument) << c.name;
        EXPECT_TRUE(log.Has(c.message)) << c.name << "\n" << log.All();
        EXPECT_TRUE(log.Has("CheckMatchProcessParam failed, ret = RC_InvalidArgument")) << c.name;
        EXPECT_EQ(p.hMatrix[0], 9.0f) << c.name;
    }
    std::vector<MatchResult> results;
    ORBMatchProcessParam p = orbtest::MatchParam(t, f, results);
    log.Clear();
    EXPECT_EQ(ORBMatchAlgoProcess(e.handle, &p, 461), RC_InvalidArgument);
    EXPECT_TRUE(log.Has("sizeOfParam = 461, sizeof(ORBMatchProcessParam) = 460"));
    EXPECT_EQ(ORBMatchAlgoProcess(nullptr, &p, sizeof(p)), RC_InvalidArgument);
}

TEST(OrbHamming, VariantsAgreeWithTheReference)
{
    std::mt19937 rng(77);
    std::vector<uint8_t> base(1024 * 64);
    for (uint8_t &b : base) {
        b = static_cast<uint8_t>(rng());
    }
    // Extremes: all zeros and all ones against the query.
    std::memset(&base[0], 0, 64);
    std::memset(&base[64], 0xFF, 64);
    std::vector<uint16_t> idx(1024);
    for (uint16_t i = 0; i < 1024; i++) {
        idx[i] = static_cast<uint16_t>((i * 37) % 1024);
    }
    idx[0] = 0;
    idx[1] = 1;
    uint8_t query[65];
    for (uint8_t &b : query) {
        b = static_cast<uint8_t>(rng());
    }
    std::vector<uint16_t> ref(1024), var(1024);
    // +1: a misaligned query.
    orb::HammingManyRef(query + 1, base.data(), idx.data(), 1024, ref.data());
    int zeros = 0;
    for (int b = 0; b < 64; b++) {
        zeros += __builtin_popcount(query[1 + b]);
    }
    EXPECT_EQ(ref[0], zeros);
    EXPECT_EQ(ref[1], 512 - zeros);
    orb::SetHammingForceReference(false);
    orb::HammingMany()(query + 1, base.data(), idx.data(), 1024, var.data());
    EXPECT_EQ(ref, var);
#if defined(__x86_64__)
    if (orb::HammingAvx2Available()) {
        EXPECT_EQ(orb::HammingMany(), &orb::HammingManyAvx2);
        std::fill(var.begin(), var.end(), 0);
        orb::HammingManyAvx2(query + 1, base.data(), idx.data(), 1024, var.data());
        EXPECT_EQ(ref, var);
    }
#endif
#if defined(QOMOD_ORB_HAVE_POPCNT)
    if (orb::HammingPopcntAvailable()) {
        EXPECT_NE(orb::HammingMany(), &orb::HammingManyRef);
        orb::HammingManyPopcnt(query + 1, base.data(), idx.data(), 1024, var.data());
        EXPECT_EQ(ref, var);
    }
#endif
    orb::SetHammingForceReference(true);
    EXPECT_EQ(orb::HammingMany(), &orb::HammingManyRef);
    orb::SetHammingForceReference(false);
}

} // namespace
