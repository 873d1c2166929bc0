// A real clip (people walking past a still camera) through the exported
// interface: every call succeeds, the boxes are well formed, and the walkers
// are found in most frames; and the same clip seen by a panning, shaking
// camera (a moving 640 x 480 window of its 768 x 576 frames) gives the boxes
// the still window gives.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Frame.h"
#include "PipelineRunner.h"
#include "VideoSource.h"

namespace {

// vtest.avi opened for a test; the test is skipped when the data is not there.
template <typename Base>
class WithClip : public Base {
protected:
    void SetUp() override
    {
        const std::string path = scene::TestPhoto("vtest.avi");
        if (path.empty()) {
            GTEST_SKIP() << "vtest.avi not in QOMOD_TEST_DATA_DIR (scripts/fetch-testdata.sh)";
        }
        std::string error;
        source = qomod_tools::OpenSource(path, {}, error);
        ASSERT_NE(source, nullptr) << error;
    }
    std::unique_ptr<qomod_tools::FrameSource> source;
};

using PipelineClip = WithClip<testing::Test>;

TEST_F(PipelineClip, WalkersInARealClip)
{
    qomod_tools::FrameMapper mapper(source->Width(), source->Height());
    scene::Detector detector(scene::ConfigPath());
    ASSERT_TRUE(detector.ok());

    std::string error;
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

// A still camera needs no registration: with the registration switched off
// in the configuration, from the first frame on, every call must still
// succeed and the walkers be found (the stage then hands the unregistered
// half image on as the previous frame).
TEST_F(PipelineClip, WalkersWithRegistrationSwitchedOff)
{
    std::ifstream shipped(scene::ConfigPath());
    ASSERT_TRUE(shipped.good());
    std::stringstream text;
    text << shipped.rdbuf();
    std::string xml = text.str();
    const std::string on = "byPassRegis=\"0\"";
    const size_t at = xml.find(on);
    ASSERT_NE(at, std::string::npos);
    xml.replace(at, on.size(), "byPassRegis=\"1\"");
    const std::string configPath = testing::TempDir() + "qomod_bypass_regis.xml";
    std::ofstream(configPath) << xml;

    qomod_tools::FrameMapper mapper(source->Width(), source->Height());
    scene::Detector detector(configPath);
    ASSERT_TRUE(detector.ok());
    std::string error;
    qomod_tools::Nv12Frame in, frame;
    int frames = 0, withBox = 0;
    while (frames < 100 && source->Next(in, error)) {
        ASSERT_TRUE(mapper.Map(in, frame));
        MotionObjDetOutput out;
        ASSERT_EQ(detector.Process(frame.data.data(), &out), RC_OK) << "frame " << frames;
        withBox += out.valid != 0 && out.objNum > 0 ? 1 : 0;
        ++frames;
    }
    ASSERT_TRUE(error.empty()) << error;
    std::printf("vtest.avi, registration off: %d frames, %d with a box\n", frames, withBox);
    EXPECT_GE(withBox, frames / 2);
}

struct Box {
    double x0, y0, x1, y1;
};

double IoU(const Box &a, const Box &b)
{
    const double ix = std::max(0.0, std::min(a.x1, b.x1) - std::max(a.x0, b.x0));
    const double iy = std::max(0.0, std::min(a.y1, b.y1) - std::max(a.y0, b.y0));
    const double inter = ix * iy;
    const double uni = (a.x1 - a.x0) * (a.y1 - a.y0) + (b.x1 - b.x0) * (b.y1 - b.y0) - inter;
    return uni > 0 ? inter / uni : 0;
}

// The 640 x 480 window at (ox, oy) of an NV12 frame (even offsets, so the
// chroma pairs stay whole).
void CropNv12(const qomod_tools::Nv12Frame &in, int ox, int oy, qomod_tools::Nv12Frame &out)
{
    out.Allocate(640, 480);
    const uint8_t *luma = in.data.data();
    const uint8_t *chroma = luma + static_cast<size_t>(in.width) * in.height;
    uint8_t *dst = out.data.data();
    for (int y = 0; y < 480; ++y) {
        std::memcpy(dst + static_cast<size_t>(y) * 640, luma + static_cast<size_t>(y + oy) * in.width + ox, 640);
    }
    dst += 640 * 480;
    for (int y = 0; y < 240; ++y) {
        std::memcpy(dst + static_cast<size_t>(y) * 640, chroma + static_cast<size_t>(y + oy / 2) * in.width + ox, 640);
    }
}

int Even(double v) { return 2 * static_cast<int>(std::lround(v / 2)); }

std::vector<Box> BoxesOf(const MotionObjDetOutput &out, int dx, int dy)
{
    std::vector<Box> boxes;
    for (int i = 0; out.valid != 0 && i < out.objNum; ++i) {
        const MotionObj &b = out.obj[i];
        boxes.push_back({static_cast<double>(b.xmin + dx), static_cast<double>(b.ymin + dy),
                         static_cast<double>(b.xmax + dx), static_cast<double>(b.ymax + dy)});
    }
    return boxes;
}

// Real footage under camera motion: a pan of up to +-56 x +-40 pixels with a
// shake of a few pixels a frame, slow or fast. The registration must cancel
// it well enough that the walkers give the boxes the still window gives, and
// the boxes must be reported on the current frame: a camera motion left in
// the registered frames shows up as boxes on the background (unmatched
// moving-window boxes) or as walkers lost against it, and boxes left in the
// previous frame's geometry trail their walkers by the camera's motion of a
// frame (up to 30 pixels in the fast pan).
struct PanCase {
    const char *name;
    double rateX, rateY;  // radians a frame of the pan's two sines
};

class PanningWindow : public WithClip<testing::TestWithParam<PanCase>> {};

TEST_P(PanningWindow, GivesTheStillWindowsBoxes)
{
    const PanCase &pan = GetParam();
    ASSERT_GE(source->Width(), 768);
    ASSERT_GE(source->Height(), 576);
    scene::Detector still(scene::ConfigPath()), moving(scene::ConfigPath());
    ASSERT_TRUE(still.ok());
    ASSERT_TRUE(moving.ok());

    constexpr int kStillX = 64, kStillY = 48;
    constexpr double kMargin = 16;  // boxes this close to the edge of the common view are not compared
    std::string error;
    qomod_tools::Nv12Frame in, a, b;
    int frames = 0, movingBoxes = 0, movingMatched = 0, stillBoxes = 0, stillFound = 0;
    while (frames < 200 && source->Next(in, error)) {
        const double n = frames;
        const int ox = Even(kStillX + 56 * std::sin(pan.rateX * n) + 4 * std::sin(1.7 * n));
        const int oy = Even(kStillY + 40 * std::sin(pan.rateY * n) + 3 * std::sin(2.3 * n));
        CropNv12(in, kStillX, kStillY, a);
        CropNv12(in, ox, oy, b);
        MotionObjDetOutput outA, outB;
        ASSERT_EQ(still.Process(a.data.data(), &outA), RC_OK) << "frame " << frames;
        ASSERT_EQ(moving.Process(b.data.data(), &outB), RC_OK) << "frame " << frames;
        // Both windows' boxes in the still window's pixels, compared where
        // both windows see the scene.
        const int dx = ox - kStillX, dy = oy - kStillY;
        const Box view{std::max(0, dx) + kMargin, std::max(0, dy) + kMargin, std::min(640, 640 + dx) - kMargin,
                       std::min(480, 480 + dy) - kMargin};
        auto inView = [&view](const Box &r) { return r.x0 >= view.x0 && r.y0 >= view.y0 && r.x1 <= view.x1 && r.y1 <= view.y1; };
        const std::vector<Box> sa = BoxesOf(outA, 0, 0), sb = BoxesOf(outB, dx, dy);
        // Counts the boxes of one window in view and those on a box of the other.
        auto tally = [&](const std::vector<Box> &boxes, const std::vector<Box> &others, int &seen, int &matched) {
            for (const Box &r : boxes) {
                if (frames > 0 && inView(r)) {
                    ++seen;
                    matched += std::any_of(others.begin(), others.end(),
                                           [&r](const Box &o) { return IoU(r, o) >= 0.3; }) ? 1 : 0;
                }
            }
        };
        tally(sb, sa, movingBoxes, movingMatched);
        tally(sa, sb, stillBoxes, stillFound);
        ++frames;
    }
    ASSERT_TRUE(error.empty()) << error;
    std::printf("vtest.avi, %s: %d frames; %d of %d moving-window boxes on a still-window box, "
                "%d of %d still-window boxes found\n",
                pan.name, frames, movingMatched, movingBoxes, stillFound, stillBoxes);
    ASSERT_GE(frames, 150);
    ASSERT_GE(stillBoxes, frames);  // the walkers are there to be found
    EXPECT_GE(movingMatched, 0.8 * movingBoxes);
    EXPECT_GE(stillFound, 0.8 * stillBoxes);
}

// Slow: at most about 10 pixels a frame; fast: up to about 30.
INSTANTIATE_TEST_SUITE_P(Pans, PanningWindow,
                         testing::Values(PanCase{"SlowPan", 0.05, 0.037}, PanCase{"FastPan", 0.4, 0.3}),
                         [](const testing::TestParamInfo<PanCase> &i) { return std::string(i.param.name); });

} // namespace
