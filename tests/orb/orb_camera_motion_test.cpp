// Camera motion under moving objects: the matches of an object that moves a
// few pixels against the background must not take part in the homography,
// or the warp drags the background along with the object and the detector
// sees the object slower than it is.

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "OrbTestSupport.h"

namespace {

using orbtest::Engine;
using orbtest::Frame;

void AddPoint(Frame &target, Frame &fixed, uint32_t i, uint32_t x, uint32_t y, int dx, int dy, std::mt19937 &rng)
{
    target.points[i] = FeaturePointInfo{x, y, 5000000 + i, {}};
    fixed.points[i] = FeaturePointInfo{static_cast<uint32_t>(static_cast<int>(x) + dx),
                                       static_cast<uint32_t>(static_cast<int>(y) + dy), 5000000 + i, {}};
    for (int b = 0; b < 64; b++) {
        target.desc[i * 64 + b] = static_cast<uint8_t>(rng());
    }
    std::memcpy(&fixed.desc[i * 64], &target.desc[i * 64], 64);
}

TEST(OrbCameraMotion, ObjectMatchesStayOutOfTheHomography)
{
    struct Case {
        const char *name;
        int objDx, objDy;  // object motion against the background, pixels
    };
    // Displacements a loose squared tolerance of 255 px² would still accept.
    const Case cases[] = {{"object 5 px right", 5, 0}, {"object 6 px down-left", -4, 5}, {"object 10 px", 8, -6}};
    const int camDx = 7, camDy = -3;
    for (const Case &c : cases) {
        Engine e;
        ASSERT_EQ(e.rc, RC_OK);
        Frame target, fixed;
        std::mt19937 rng(7);
        uint32_t n = 0;
        // Background: a grid over the frame; object: a dense cluster, a
        // quarter of all points, as a corner-rich object gives.
        for (uint32_t y = 30; y < 450 && n < 300; y += 28) {
            for (uint32_t x = 30; x < 610 && n < 300; x += 28) {
                AddPoint(target, fixed, n++, x, y, camDx, camDy, rng);
            }
        }
        const uint32_t background = n;
        for (uint32_t y = 200; y < 300; y += 10) {
            for (uint32_t x = 250; x < 350; x += 10) {
                AddPoint(target, fixed, n++, x, y, camDx + c.objDx, camDy + c.objDy, rng);
            }
        }
        target.num = fixed.num = n;
        std::vector<MatchResult> results;
        ORBMatchProcessParam p = orbtest::MatchParam(target, fixed, results);
        p.needFeaturePointPairNum = n;
        ASSERT_EQ(ORBMatchAlgoProcess(e.handle, &p, sizeof(p)), RC_OK) << c.name;

        double worst = 0;
        for (uint32_t i = 0; i < background; i++) {
            const double x = target.points[i].x, y = target.points[i].y;
            const double w = p.hMatrix[6] * x + p.hMatrix[7] * y + p.hMatrix[8];
            const double u = (p.hMatrix[0] * x + p.hMatrix[1] * y + p.hMatrix[2]) / w;
            const double v = (p.hMatrix[3] * x + p.hMatrix[4] * y + p.hMatrix[5]) / w;
            worst = std::max(worst, std::hypot(u - fixed.points[i].x, v - fixed.points[i].y));
        }
        EXPECT_LT(worst, 0.05) << c.name;
        EXPECT_EQ(p.matchResultNum, background) << c.name;
    }
}

} // namespace
