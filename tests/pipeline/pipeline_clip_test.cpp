// A real clip (people walking past a still camera) through the exported
// interface: every call succeeds, the boxes are well formed, and the walkers
// are found in most frames.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Frame.h"
#include "PipelineRunner.h"
#include "VideoSource.h"

namespace {

TEST(PipelineClip, WalkersInARealClip)
{
    const std::string path = scene::TestPhoto("vtest.avi");
    if (path.empty()) {
        GTEST_SKIP() << "vtest.avi not in QOMOD_TEST_DATA_DIR (scripts/fetch-testdata.sh)";
    }
    std::string error;
    auto source = qomod_tools::OpenSource(path, {}, error);
    ASSERT_NE(source, nullptr) << error;
    qomod_tools::FrameMapper mapper(source->Width(), source->Height());
    scene::Detector detector(scene::ConfigPath());
    ASSERT_TRUE(detector.ok());

    qomod_tools::Nv12Frame in, frame;
    int frames = 0, withBox = 0;
    while (frames < 150 && source->Next(in, error)) {
        ASSERT_TRUE(mapper.Map(in, frame));
        MotionObjDetOutput out;
        ASSERT_EQ(detector.Process(frame.data.data(), &out), RC_OK) << "frame " << frames;
        const int n = out.valid != 0 ? out.objNum : 0;
        ASSERT_LE(n, 10);
        for (int i = 0; i < n; ++i) {
            const MotionObj &b = out.obj[i];
            EXPECT_LT(b.xmin, b.xmax);
            EXPECT_LT(b.ymin, b.ymax);
            EXPECT_GE(b.xmin, 0);
            EXPECT_GE(b.ymin, 0);
            EXPECT_LT(b.xmax, 640);
            EXPECT_LT(b.ymax, 480);
            EXPECT_GE(b.norm, 0.1f);
            if (i > 0) {
                EXPECT_LE(b.norm, out.obj[i - 1].norm) << "not fastest first";
            }
        }
        withBox += n > 0 ? 1 : 0;
        ++frames;
    }
    ASSERT_TRUE(error.empty()) << error;
    std::printf("vtest.avi: %d frames, %d with a box\n", frames, withBox);
    EXPECT_GE(frames, 100);
    EXPECT_GE(withBox, frames / 2);
}

} // namespace
