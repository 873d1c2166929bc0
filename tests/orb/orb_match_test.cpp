// Descriptor matching: window, taken set, ordering, duplicates, the cases with
// too few candidates, argument checks and the Hamming kernels.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <set>

#include "OrbLogCapture.h"
#include "OrbTestSupport.h"
#include "algo/regis/orb/ORBExtractMatchHandle.h"
#include "algo/regis/orb/OrbBestMatch.h"
#include "algo/regis/orb/OrbHamming.h"

namespace {

using orbtest::Engine;
using orbtest::Frame;
using orbtest::LogCapture;

// Descriptor i: seeded random bits; Variant flips `bits` of them.
void RandomDesc(uint8_t *d, uint32_t seed)
{
    // The seed alone decides the 64 bytes, since mt19937's sequence is set by the standard. Each
    // draw gives 32 bits, of which the cast keeps the low 8.
    std::mt19937 rng(seed);
    for (int i = 0; i < 64; i++) {
        d[i] = static_cast<uint8_t>(rng());
    }
}

// Flips run upward from bit 0 of byte 0, so dst is exactly `bits` away from src: 10 flips invert
// byte 0 and the low two bits of byte 1. `bits` must not exceed 512, or the loop writes past the
// descriptor. Two calls with the same source and count give equal descriptors.
void Variant(const uint8_t *src, uint8_t *dst, int bits)
{
    std::memcpy(dst, src, 64);
    for (int b = 0; b < bits; b++) {
        dst[b / 8] ^= static_cast<uint8_t>(1u << (b % 8));
    }
}

// The index is written into the score and the reserved bytes, so a copied record shows which point
// it came from: i = 2 gives score 5000002 and eight bytes of 0x32.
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
    // With the target at (101, 101), 300 is 199 away and 301 is 200 away. The last case is 199 off
    // on both axes, about 281 in a straight line, and still counts as inside: the window is a
    // square checked per axis, not a circle.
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
        // At 899 pixels from the target on each axis this point cannot qualify. Index 0 in the
        // result therefore means the fallback, and index 1 a real match.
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
            // The score is 512 minus the Hamming distance, and identical descriptors have distance
            // 0.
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
    // Ten flipped bits give distance 10 to fixed 2, hence the score 512 - 10 = 502 checked below.
    Variant(&f.desc[128], &t.desc[0], 10);
    Variant(&f.desc[128], &t.desc[64], 3);
    // Random bytes differ in about half their bits. The 20 bytes taken from fixed 0 put this
    // target about 160 / 2 = 80 bits from fixed 2, and the other 44 bytes put it about 352 / 2 =
    // 176 bits from fixed 0.
    for (int b = 0; b < 64; b++) {
        // Bytes 0..19 of fixed 0, the rest of fixed 2: about 80 bits from
        // fixed 2, 176 from fixed 0 and 256 from fixed 1.
        t.desc[64 + b] = b < 20 ? f.desc[b] : f.desc[128 + b];
    }
    // Both targets lie within 20 pixels of all three fixed points, so the window excludes nothing
    // and only distances and the taken set decide.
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
    // Fixed 2 is nearer but target 0, handled first, has claimed it. The outcome depends on
    // targets being processed in index order.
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
    // A candidate has to be strictly closer to replace the current best, so the first of two equal
    // ones stays. Vectorised searches must keep this tie rule too.
    EXPECT_EQ(cand[0].fixedIndex, 0u);
}

// The first entry for each fixedIndex survives and the order is kept: indices 0, 3, 0, 7, 0 leave
// the entries scored 500, 400 and 200. With input sorted by falling score, the first entry is also
// the best one.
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
            // Each target is 2 bits from its own fixed point and around 256 from the others, so
            // the three-point case yields three distinct pairs.
            Variant(&f.desc[i * 64], &t.desc[i * 64], 2);
            SetPoint(f, i, 100 + 20 * i, 100);
            SetPoint(t, i, 101 + 20 * i, 101);
        }
        t.num = c.targets;
        f.num = c.fixedNum;
        std::vector<MatchResult> results;
        ORBMatchProcessParam p = orbtest::MatchParam(t, f, results);
        // Marker values separate what is written from what is left alone. With too few pairs the
        // matrix is overwritten with the identity, while matchResultNum and the result list keep
        // their old contents. A caller gets RC_OK and cannot read the pair count as zero.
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
        // A plain function pointer is enough here because lambdas without captures convert to it.
        void (*mutate)(ORBMatchProcessParam &);
        const char *message;
    };
    // Each entry spoils one field of an otherwise accepted parameter block, so the logged message
    // can be tied to that field. The text "(nil)" is how glibc prints a null pointer with %p.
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
        // A refused call must leave the output matrix as it was, which this marker shows.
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
    // The block itself is valid here, so the size, one byte more than the struct's 460, is the
    // only reason for refusal.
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
    // 37 is odd and so shares no factor with 1024, which makes i * 37 mod 1024 visit each slot
    // once in a scattered order. Kernels that ignored the index list and read descriptors in
    // sequence would give other distances.
    for (uint16_t i = 0; i < 1024; i++) {
        idx[i] = static_cast<uint16_t>((i * 37) % 1024);
    }
    // Places the two extreme descriptors at known result positions. Slot 0 was there already;
    // entry 1 changes from 37 to 1.
    idx[0] = 0;
    idx[1] = 1;
    // One byte more than a descriptor, so that query + 1 still has 64 bytes behind it.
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
    // Against all zeros the distance is the number of set bits in the query, against all ones it
    // is the rest: 250 set bits would give 250 and 262. This checks the reference kernel by
    // arithmetic before the others are compared with it.
    EXPECT_EQ(ref[0], zeros);
    EXPECT_EQ(ref[1], 512 - zeros);
    orb::SetHammingForceReference(false);
    // HammingMany() returns the selected kernel as a function pointer, and the second pair of
    // parentheses calls it.
    orb::HammingMany()(query + 1, base.data(), idx.data(), 1024, var.data());
    EXPECT_EQ(ref, var);
#if defined(__x86_64__)
    // The variable counts by being present, whatever its value. It only drops the expectation
    // about which kernel is selected; the AVX2 kernel is still called directly and compared.
    const bool forced = std::getenv("QOMOD_FORCE_REFERENCE") != nullptr;
    if (orb::HammingAvx2Available()) {
        if (!forced) {
            EXPECT_EQ(orb::HammingMany(), &orb::HammingManyAvx2);
        }
        // Clears the previous kernel's distances, which would otherwise satisfy the comparison
        // even if this kernel wrote nothing.
        std::fill(var.begin(), var.end(), 0);
        orb::HammingManyAvx2(query + 1, base.data(), idx.data(), 1024, var.data());
        EXPECT_EQ(ref, var);
    }
#endif
#if defined(QOMOD_ORB_HAVE_POPCNT)
    if (orb::HammingPopcntAvailable()) {
        if (std::getenv("QOMOD_FORCE_REFERENCE") == nullptr) {
            // Only the reference is ruled out, because on a processor that also has AVX2 the
            // selection is expected to be the AVX2 kernel.
            EXPECT_NE(orb::HammingMany(), &orb::HammingManyRef);
        }
        orb::HammingManyPopcnt(query + 1, base.data(), idx.data(), 1024, var.data());
        EXPECT_EQ(ref, var);
    }
#endif
    orb::SetHammingForceReference(true);
    EXPECT_EQ(orb::HammingMany(), &orb::HammingManyRef);
    // The override outlives the call that sets it, so it is switched off again for tests that run
    // later in the same process.
    orb::SetHammingForceReference(false);
}

// The window search as the matcher states it, written out plainly: a set of
// taken indices and a scan in index order.
void BestMatchOracle(const orb::BestMatchInput &in, std::vector<uint16_t> &index, std::vector<uint16_t> &dist)
{
    std::set<uint32_t> taken;
    for (uint32_t t = 0; t < in.tn; t++) {
        // Starting at 512 with index 0 defines the result when nothing qualifies. Because the
        // comparison below is strict, a fixed point with all 512 bits different gives the same
        // result as no candidate.
        uint32_t best = 512, bestIndex = 0;
        for (uint32_t f = 0; f < in.fn; f++) {
            // Subtracting as unsigned makes wraparound well defined, and the cast then reads the
            // difference as signed. Coordinates 2147483647 and -2147483648 thus come out 1 apart
            // and fall inside each other's window.
            const int64_t dx = static_cast<int32_t>(static_cast<uint32_t>(in.tx[t]) - static_cast<uint32_t>(in.fx[f]));
            const int64_t dy = static_cast<int32_t>(static_cast<uint32_t>(in.ty[t]) - static_cast<uint32_t>(in.fy[f]));
            if (dx < -199 || dx > 199 || dy < -199 || dy > 199 || taken.count(f) != 0) {
                continue;
            }
            uint32_t d = 0;
            for (int k = 0; k < 64; k++) {
                d += static_cast<uint32_t>(__builtin_popcount(in.tdesc[64 * t + k] ^ in.fdesc[64 * f + k]));
            }
            if (d < best) {
                best = d;
                bestIndex = f;
            }
        }
        // The insertion is unconditional: a target that found nothing still claims fixed point 0,
        // and later targets can no longer match it. Kernels must reproduce this, or their results
        // drift apart from the first unmatched target on.
        taken.insert(bestIndex);
        index[t] = static_cast<uint16_t>(bestIndex);
        dist[t] = static_cast<uint16_t>(best);
    }
}

TEST(OrbBestMatch, KernelsFollowTheWindowTakenAndLowestIndexRules)
{
    // FarTargets: fixed points in the scene, some targets displaced by
    // multiples of 65536 or just outside the fixed points' box (in 16-bit
    // words they would land inside windows). WideField: clusters spread over
    // 0..4095, coarser cells than a 640 x 480 scene gets.
    enum Coords { Scene, WindowEdge, Wrapping, FarTargets, WideField };
    // NoisyPatterns: a few patterns with up to 40 bits flipped, so that many
    // distances are small and distinct and the first-half bound decides often.
    enum Descs { Random, FewPatterns, Extremes, NoisyPatterns };
    struct Case {
        uint32_t tn, fn;
        Coords coords;
        Descs descs;
    };
    // Counts where targets outnumber fixed points exhaust the supply. In {50, 1} the first target
    // claims index 0 whether it matches or not, so the other 49 must report index 0 at distance
    // 512. With no fixed points every target reports that; with no targets nothing may be written.
    const Case cases[] = {
        {512, 512, Scene, Random},       {512, 512, Scene, FewPatterns}, {300, 1024, Scene, Random},
        {1024, 1023, Scene, FewPatterns}, {37, 13, WindowEdge, FewPatterns}, {64, 9, WindowEdge, Random},
        {200, 7, Scene, Extremes},        {50, 1, Scene, Random},         {40, 0, Scene, Random},
        {0, 40, Scene, Random},           {257, 250, Wrapping, FewPatterns},
        {512, 512, Scene, NoisyPatterns}, {301, 97, WindowEdge, NoisyPatterns},
        {400, 300, FarTargets, NoisyPatterns}, {600, 1024, WideField, NoisyPatterns},
    };
    // One generator runs through all cases, so adding, removing or reordering a case changes the
    // data of those after it.
    std::mt19937 rng(5);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "tn " << c.tn << " fn " << c.fn << " coords " << c.coords << " descs "
                                        << c.descs);
        // Exact sizes, and descriptors one byte off alignment: a read past an
        // end shows under the address sanitizer.
        std::vector<int32_t> tx(c.tn), ty(c.tn), fx(c.fn), fy(c.fn);
        // The spare byte also keeps data() + 1 a valid pointer when a count is 0.
        std::vector<uint8_t> tdBuf(c.tn * 64 + 1), fdBuf(c.fn * 64 + 1);
        uint8_t *td = tdBuf.data() + 1, *fd = fdBuf.data() + 1;
        auto coord = [&](int32_t &x, int32_t &y, bool target) {
            if (c.coords == FarTargets) {
                x = static_cast<int32_t>(rng() % 640);
                y = static_cast<int32_t>(rng() % 480);
                if (target) {
                    const int32_t shifts[] = {0, 65536, -65536, 131072};
                    x += shifts[rng() % 4];
                    y += shifts[rng() % 4];
                    if (rng() % 4 == 0) {
                        // Fixed x values span 0..639, so -200..-202 and 839..841 are at least 200
                        // away from every one of them: -200 misses x = 0 by one pixel, and 839
                        // misses x = 639 by one. Such a target must come out unmatched.
                        x = rng() % 2 ? -200 - static_cast<int32_t>(rng() % 3) : 839 + static_cast<int32_t>(rng() % 3);
                    }
                }
            } else if (c.coords == WideField) {
                const int32_t centres[4][2] = {{0, 0}, {4095, 4095}, {2000, 150}, {150, 3900}};
                const int32_t *at = centres[rng() % 4];
                // Offsets run from -250 to 250, so a cluster is wider than the 199 reach of the
                // window. Clamping gathers many points on the borders at 0 and 4095.
                x = std::min(4095, std::max(0, at[0] + static_cast<int32_t>(rng() % 501) - 250));
                y = std::min(4095, std::max(0, at[1] + static_cast<int32_t>(rng() % 501) - 250));
            } else if (c.coords == Scene) {
                x = static_cast<int32_t>(rng() % 640);
                y = static_cast<int32_t>(rng() % 480);
            } else if (c.coords == WindowEdge) {
                // Targets and fixed points draw from the same offsets, so differences land on both
                // sides of the limit: 0 against 199 is inside, 0 against 200 is outside, and -200
                // against 199 is 399 apart.
                const int32_t offs[] = {-200, -199, 0, 199, 200};
                x = 300 + offs[rng() % 5];
                y = 300 + offs[rng() % 5];
            } else {
                // Near the ends of the 32-bit range: differences wrap.
                x = static_cast<int32_t>(rng() % 2 ? 0x7FFFFF80u + rng() % 256 : rng() % 200);
                y = static_cast<int32_t>(rng() % 2 ? 0xFFFFFF80u + rng() % 256 : rng() % 200);
            }
        };
        uint8_t patterns[4][64];
        for (auto &p : patterns) {
            RandomDesc(p, static_cast<uint32_t>(rng()));
        }
        auto desc = [&](uint8_t *d) {
            if (c.descs == Random) {
                RandomDesc(d, static_cast<uint32_t>(rng()));
            } else if (c.descs == FewPatterns) {
                std::memcpy(d, patterns[rng() % 4], 64);
            } else if (c.descs == Extremes) {
                // Distances can only be 0 or 512 here, which tests that a complete mismatch inside
                // the window is not taken as a match.
                std::memset(d, rng() % 2 ? 0xFF : 0x00, 64);
            } else {
                std::memcpy(d, patterns[rng() % 4], 64);
                for (uint32_t flips = rng() % 41; flips > 0; flips--) {
                    // The same bit may be drawn twice and flip back, so the flip count is an upper
                    // limit. Two descriptors made from one pattern are at most 80 bits apart.
                    const uint32_t bit = rng() % 512;
                    d[bit / 8] = static_cast<uint8_t>(d[bit / 8] ^ (1u << (bit % 8)));
                }
            }
        };
        for (uint32_t i = 0; i < c.tn; i++) {
            coord(tx[i], ty[i], true);
            desc(td + 64 * i);
        }
        for (uint32_t i = 0; i < c.fn; i++) {
            coord(fx[i], fy[i], false);
            desc(fd + 64 * i);
        }
        // The input holds pointers into the vectors above, which must keep their size until the
        // last kernel has run.
        const orb::BestMatchInput in{tx.data(), ty.data(), td, c.tn, fx.data(), fy.data(), fd, c.fn};
        std::vector<uint16_t> wantIndex(c.tn), wantDist(c.tn);
        BestMatchOracle(in, wantIndex, wantDist);
        // 0xAAAA is 43690, beyond any index below 1024 and any distance up to 512, so an entry
        // that a kernel skips cannot pass for a result.
        std::vector<uint16_t> index(c.tn, 0xAAAA), dist(c.tn, 0xAAAA);
        orb::BestMatchRef(in, index.data(), dist.data());
        EXPECT_EQ(index, wantIndex);
        EXPECT_EQ(dist, wantDist);
#if defined(__x86_64__)
        if (orb::BestMatchAvx2Available()) {
            // Restores the filler, since the plain kernel's correct answers are still in both
            // vectors.
            std::fill(index.begin(), index.end(), 0xAAAA);
            std::fill(dist.begin(), dist.end(), 0xAAAA);
            orb::BestMatchAvx2(in, index.data(), dist.data());
            EXPECT_EQ(index, wantIndex);
            EXPECT_EQ(dist, wantDist);
        }
#endif
    }
#if defined(__x86_64__)
    // The vector build is the default unless the environment forces the plain one.
    if (orb::BestMatchAvx2Available() && std::getenv("QOMOD_FORCE_REFERENCE") == nullptr) {
        EXPECT_EQ(orb::BestMatchKernel(), &orb::BestMatchAvx2);
    }
#endif
    orb::SetBestMatchForceReference(true);
    EXPECT_EQ(orb::BestMatchKernel(), &orb::BestMatchRef);
    orb::SetBestMatchForceReference(false);
}

} // namespace
