// Boxes found in the previous frame's geometry, carried into the current
// frame by the registration's homography.

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "algo/process/BoxToCurrentFrame.h"

namespace {

struct MapCase {
    const char *name;
    float h[9];
    MotionObj in;
    bool kept;
    MotionObj out;  // bounds only; the velocity must come through unchanged
};

constexpr float kAngle = 0.05f;  // rotation about the frame centre (320, 240)

class MapBox : public testing::TestWithParam<MapCase> {};

TEST_P(MapBox, BoundsMappedVelocityKept)
{
    const MapCase &c = GetParam();
    MotionObj box = c.in;
    EXPECT_EQ(QOCF::MapBoxToCurrentFrame(c.h, 640, 480, box), c.kept);
    // The record is packed: its fields are compared as copies.
    const std::vector<int32_t> bounds = {box.xmin, box.ymin, box.xmax, box.ymax};
    const std::vector<int32_t> expected = {c.out.xmin, c.out.ymin, c.out.xmax, c.out.ymax};
    EXPECT_EQ(bounds, expected);
    const std::vector<float> motion = {box.vx, box.vy, box.norm};
    const std::vector<float> given = {c.in.vx, c.in.vy, c.in.norm};
    EXPECT_EQ(motion, given);
}

const float c0 = std::cos(kAngle), s0 = std::sin(kAngle);
// x' = c (x - 320) - s (y - 240) + 320, y' = s (x - 320) + c (y - 240) + 240
const float kRot[9] = {c0, -s0, 320 - c0 * 320 + s0 * 240, s0, c0, 240 - s0 * 320 - c0 * 240, 0, 0, 1};

INSTANTIATE_TEST_SUITE_P(
    Cases, MapBox,
    testing::Values(
        MapCase{"Identity", {1, 0, 0, 0, 1, 0, 0, 0, 1}, {100, 50, 180, 200, 3, -4, 5, 0}, true, {100, 50, 180, 200, 0, 0, 0, 0}},
        // The camera panned right and down: the scene moved left and up.
        MapCase{"Pan", {1, 0, -24, 0, 1, -10, 0, 0, 1}, {100, 50, 180, 200, 3, -4, 5, 0}, true, {76, 40, 156, 190, 0, 0, 0, 0}},
        MapCase{"HalfPixelsRound", {1, 0, 2.5f, 0, 1, -2.5f, 0, 0, 1}, {100, 50, 180, 200, 1, 0, 1, 0}, true, {103, 48, 183, 198, 0, 0, 0, 0}},
        // The box around the rotated corners.
        MapCase{"Rotation", {kRot[0], kRot[1], kRot[2], kRot[3], kRot[4], kRot[5], 0, 0, 1}, {300, 200, 340, 280, 1, 1, 1.4f, 0},
                true, {298, 199, 342, 281, 0, 0, 0, 0}},
        MapCase{"ScaleAboutTheOrigin", {1.1f, 0, 0, 0, 1.1f, 0, 0, 0, 1}, {100, 100, 200, 150, 2, 0, 2, 0}, true, {110, 110, 220, 165, 0, 0, 0, 0}},
        // The same homography scaled by -1 is the same mapping.
        MapCase{"NegativeScale", {-1, 0, 24, 0, -1, 10, 0, 0, -1}, {100, 50, 180, 200, 3, -4, 5, 0}, true, {76, 40, 156, 190, 0, 0, 0, 0}},
        MapCase{"ClampedAtTheEdges", {1, 0, -30, 0, 1, 20, 0, 0, 1}, {10, 420, 90, 470, 1, 0, 1, 0}, true, {0, 440, 60, 479, 0, 0, 0, 0}},
        // The object has left the frame with the camera's motion: no box.
        MapCase{"LeftTheFrame", {1, 0, -100, 0, 1, 0, 0, 0, 1}, {10, 100, 60, 200, 1, 0, 1, 0}, false, {10, 100, 60, 200, 0, 0, 0, 0}},
        // A horizon through the box (denominators of both signs) or a
        // non-finite matrix: the box stays as found.
        MapCase{"HorizonThroughTheBox", {1, 0, 0, 0, 1, 0, -0.01f, 0, 1}, {50, 50, 150, 150, 1, 0, 1, 0}, true, {50, 50, 150, 150, 0, 0, 0, 0}},
        MapCase{"NotFinite", {NAN, 0, 0, 0, 1, 0, 0, 0, 1}, {50, 50, 150, 150, 1, 0, 1, 0}, true, {50, 50, 150, 150, 0, 0, 0, 0}}),
    [](const testing::TestParamInfo<MapCase> &i) { return std::string(i.param.name); });

} // namespace
