// The pipeline through the exported interface: scenes without motion, and
// two instances in two threads.

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "PipelineRunner.h"
#include "Scenes.h"

namespace {

using scene::Detector;
using scene::RunScene;
using scene::Score;
using scene::SceneSpec;

constexpr int kFrames = 60;

// Frames per thread in the two-instance run; the test steps shorten it for
// the sanitizer and emulated builds.
int ThreadFrames()
{
    const char *env = std::getenv("QOMOD_SOAK_THREAD_FRAMES");
    const int n = env != nullptr ? std::atoi(env) : 0;
    return n > 1 ? n : 150;
}

TEST(Pipeline, StillSceneUnderAMovingCameraReportsNothing)
{
    const SceneSpec sceneSpec = scene::NoMotionScene();
    Detector detector(scene::ConfigPath());
    ASSERT_TRUE(detector.ok());
    const Score s = RunScene(sceneSpec, kFrames, detector);
    std::printf("%s\n", s.Summary(sceneSpec.name).c_str());
    EXPECT_EQ(s.failedCalls, 0);
    EXPECT_LE(s.framesWithAnyBox, s.frames / 10);
}

// Identical frames leave no difference to binarise: every frame fails inside
// the stage, the call still succeeds and reports nothing.
TEST(Pipeline, IdenticalFramesReportNothing)
{
    const SceneSpec sceneSpec = scene::FrozenScene();
    Detector detector(scene::ConfigPath());
    ASSERT_TRUE(detector.ok());
    const Score s = RunScene(sceneSpec, 20, detector);
    EXPECT_EQ(s.failedCalls, 0);
    EXPECT_EQ(s.framesWithAnyBox, 0);
}

// Two instances in two threads give exactly what each gives alone.
TEST(Pipeline, TwoInstancesInTwoThreads)
{
    const std::vector<SceneSpec> scenes = scene::MovingCameraScenes();
    const int kThreadFrames = ThreadFrames();
    std::vector<Score> alone;
    for (int i = 0; i < 2; ++i) {
        Detector detector(scene::ConfigPath());
        ASSERT_TRUE(detector.ok());
        alone.push_back(RunScene(scenes[i], kThreadFrames, detector));
    }
    std::vector<Score> together(2);
    auto run = [&](int i) {
        pthread_setname_np(pthread_self(), i == 0 ? "pipeline.a" : "pipeline.b");
        Detector detector(scene::ConfigPath());
        if (detector.ok()) {
            together[i] = RunScene(scenes[i], kThreadFrames, detector);
        }
    };
    std::thread a(run, 0), b(run, 1);
    a.join();
    b.join();
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(scenes[i].name);
        ASSERT_EQ(together[i].boxes.size(), static_cast<size_t>(kThreadFrames));
        EXPECT_EQ(together[i].failedCalls, 0);
        for (int t = 0; t < kThreadFrames; ++t) {
            const auto &x = alone[i].boxes[t];
            const auto &y = together[i].boxes[t];
            ASSERT_EQ(x.size(), y.size()) << "frame " << t;
            for (size_t k = 0; k < x.size(); ++k) {
                EXPECT_EQ(x[k].xmin, y[k].xmin);
                EXPECT_EQ(x[k].ymin, y[k].ymin);
                EXPECT_EQ(x[k].xmax, y[k].xmax);
                EXPECT_EQ(x[k].ymax, y[k].ymax);
                EXPECT_EQ(x[k].vx, y[k].vx);
                EXPECT_EQ(x[k].vy, y[k].vy);
            }
        }
    }
}

} // namespace
