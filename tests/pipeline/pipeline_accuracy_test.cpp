// Detection quality on the moving-camera scenes: at least 90 % of the frames
// after the first give, for each moving object, a box of IoU >= 0.3 whose
// velocity is within 1 half-resolution pixel per frame of the truth in each
// component, and at least 90 % of them report no box on the static
// background.

#include <cstdio>

#include <gtest/gtest.h>

#include "PipelineRunner.h"
#include "Scenes.h"

namespace {

constexpr int kFrames = 120;

class MovingCamera : public testing::TestWithParam<int> {};

TEST_P(MovingCamera, ReportsEachMovingObjectAndNothingElse)
{
    const scene::SceneSpec sceneSpec = scene::MovingCameraScenes()[GetParam()];
    scene::Detector detector(scene::ConfigPath());
    ASSERT_TRUE(detector.ok()) << "init returned " << detector.initResult();
    const scene::Score s = scene::RunScene(sceneSpec, kFrames, detector);
    // Without the test photos the photo scenes fall back to the procedural background.
    std::printf("%s%s\n", s.Summary(sceneSpec.name).c_str(),
                sceneSpec.name.find("photo") != std::string::npos && sceneSpec.photo.empty() ? " [photo missing: procedural]"
                                                                                   : "");
    EXPECT_EQ(s.failedCalls, 0);
    for (size_t k = 0; k < sceneSpec.objects.size(); ++k) {
        EXPECT_GE(s.OverlapRate(k), 0.9) << "object " << k << ": box of IoU >= 0.3";
        EXPECT_GE(s.HitRate(k), 0.9) << "object " << k << ": box of IoU >= 0.3 with its velocity";
    }
    EXPECT_GE(s.CleanRate(), 0.9) << "frames without a box on the static background";
}

INSTANTIATE_TEST_SUITE_P(Scenes, MovingCamera, testing::Values(0, 1, 2));

} // namespace
