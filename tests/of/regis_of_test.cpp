// Registration and optical flow together: a real photograph seen by a
// moving camera, with a patch moving against the scene. After registration
// the flow of the static background is close to zero and the patch shows its
// own motion.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "algo/of/ModOf.h"
#include "algo/regis/ModRegis.h"
#include "regis/regis_frames.h"

namespace {

using regis_frames::Frame;
using regis_frames::Mat3;
using regis_frames::MovingPatch;

constexpr int kDsW = regis_frames::kW / 2;
constexpr int kDsH = regis_frames::kH / 2;

struct Pipeline {
    std::vector<uint8_t> pre = std::vector<uint8_t>(QOCF::kPreFrameBytes);
    std::vector<uint8_t> warp = std::vector<uint8_t>(QOCF::kWorkImageBytes);
    std::vector<uint8_t> ds = std::vector<uint8_t>(QOCF::kWorkImageBytes);
    QOCF::MetaData meta;
    QOCF::ModRegis regis{&meta};
    QOCF::ModOf of{&meta};

    Pipeline()
    {
        meta.preFrame.data = pre.data();
        meta.preFrame.capacity = pre.size();
        meta.warpImg.data = warp.data();
        meta.warpImg.capacity = warp.size();
        meta.preFrameDs.data = ds.data();
        meta.preFrameDs.capacity = ds.size();
        meta.cameraState = 1;
    }
    ~Pipeline()
    {
        of.DeInit();
        regis.DeInit();
    }
    // Both stages, then what the motion extraction stage does at the end of
    // a frame: keep the half image as the previous frame.
    bool Run(Frame &f)
    {
        meta.img = &f.img;
        if (regis.Process() != RC_OK || of.Process() != RC_OK) {
            return false;
        }
        std::copy(ds.begin(), ds.begin() + meta.preFrameDs.size, pre.begin());
        meta.firstFrame = false;
        meta.preCameraState = meta.cameraState;
        return true;
    }
};

double Median(std::vector<double> v)
{
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

struct Case {
    const char *name;
    const char *photo;
    Mat3 cam;
    double dx, dy;  // the patch's own motion, full-resolution pixels per frame
};

class RegisThenFlow : public testing::TestWithParam<Case> {};

TEST_P(RegisThenFlow, BackgroundFlowNearZeroPatchShowsItsMotion)
{
    const Case c = GetParam();
    of_pairs::Gray scene = regis_frames::Scene(c.photo);
    const std::vector<MovingPatch> patches = {{260, 180, 100, 80, c.dx, c.dy}};
    Frame f0 = regis_frames::Render(scene, Mat3::Identity(), patches, 0);
    Frame f1 = regis_frames::Render(scene, c.cam, patches, 1);

    Pipeline p;
    ASSERT_EQ(p.of.Init(), RC_OK);
    ASSERT_TRUE(p.Run(f0));
    ASSERT_TRUE(p.Run(f1));
    const MotionObjDetFlow &of = p.meta.of;
    ASSERT_EQ(of.width, kDsW);
    ASSERT_EQ(of.height, kDsH);

    // Previous-frame half-resolution coordinates: the patch occupies
    // [130, 180) x [90, 130) and moves by (dx, dy) / 2 after registration.
    auto inPatch = [](int x, int y, int grow) {
        return x >= 130 - grow && x < 180 + grow && y >= 90 - grow && y < 130 + grow;
    };
    std::vector<double> background, bu, bv, px, py;
    for (int y = 16; y < kDsH - 16; ++y) {
        for (int x = 16; x < kDsW - 16; ++x) {
            const int16_t *v = of.flow + (static_cast<size_t>(y) * of.stride + x) * 2;
            const double u = v[0] / 16.0, w = v[1] / 16.0;
            if (!inPatch(x, y, 12)) {
                background.push_back(std::hypot(u, w));
                bu.push_back(u);
                bv.push_back(w);
            } else if (inPatch(x, y, -6)) {
                px.push_back(u);
                py.push_back(w);
            }
        }
    }
    // The warp takes the nearest input pixel, so the registered background
    // is off by up to half a pixel in each direction (at most 0.71 pixels):
    // that is what "aligned" can mean here. Without registration the median
    // would be the camera's own motion, 5 to 7 pixels.
    const double residual = Median(background);
    RecordProperty("median_background_flow_half_px", std::to_string(residual));
    EXPECT_LT(residual, 0.75) << "median background flow, half-resolution pixels";
    // The patch moves by half its full-resolution motion against the
    // registered background.
    EXPECT_NEAR(Median(px) - Median(bu), c.dx / 2, 0.4);
    EXPECT_NEAR(Median(py) - Median(bv), c.dy / 2, 0.4);
}

INSTANTIATE_TEST_SUITE_P(Scenes, RegisThenFlow,
                         testing::Values(Case{"PanBuilding", "building.jpg", Mat3::Translation(12, -7), 8, 5},
                                         Case{"RollZoomHome", "home.jpg", Mat3::Similarity(1.5, 1.03, -4, 3), -6, 4},
                                         Case{"PanAerial", "aero1.jpg", Mat3::Translation(-9, 4.5), 5, -7}),
                         [](const testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

} // namespace
