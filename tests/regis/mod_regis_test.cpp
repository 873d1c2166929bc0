// The registration stage over the real ORB engine and the host vision
// engine: known camera motions are cancelled to within one half-resolution
// pixel, bypasses, the first frame, the common region, the ORB drawing, the
// lazily created engine and its failure state.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "algo/regis/ModRegis.h"
#include "qomod_platform/fault.h"
#include "regis/regis_frames.h"

#if defined(__SANITIZE_ADDRESS__)
#define QOMOD_TEST_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The __has_feature test is nested instead of joined with && because a preprocessor that lacks it
// would fail to parse the call even after defined() gave false.
#define QOMOD_TEST_LSAN 1
#endif
#endif
#ifdef QOMOD_TEST_LSAN
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using QOCF::MetaData;
using QOCF::ModRegis;
using regis_frames::Frame;
using regis_frames::kH;
using regis_frames::kW;
using regis_frames::Mat3;

// Size of the registered and half-resolution images. The tests index both as tightly packed rows,
// so pixel (x, y) sits at y * kDsW + x.
constexpr int kDsW = kW / 2;
constexpr int kDsH = kH / 2;

// A registration stage together with the metadata and buffers it works on. meta is declared before
// regis because regis is built from its address. The fills 0xA5 and 0x5A make an untouched output
// buffer recognisable, which the first-frame test relies on for warp.
struct Stage {
    std::vector<uint8_t> pre = std::vector<uint8_t>(QOCF::kPreFrameBytes);
    std::vector<uint8_t> warp = std::vector<uint8_t>(QOCF::kWorkImageBytes, 0xA5);
    std::vector<uint8_t> ds = std::vector<uint8_t>(QOCF::kWorkImageBytes, 0x5A);
    MetaData meta;
    ModRegis regis{&meta};

    // Lends the vectors' storage to meta by raw pointer, so they must not be resized while the
    // stage is in use, and a copied Stage would still point into the source's buffers. Camera
    // state 1 avoids the bypass, which takes state 2 on two frames running.
    Stage()
    {
        meta.preFrame.data = pre.data();
        meta.preFrame.capacity = pre.size();
        meta.warpImg.data = warp.data();
        meta.warpImg.capacity = warp.size();
        meta.preFrameDs.data = ds.data();
        meta.preFrameDs.capacity = ds.size();
        meta.cameraState = 1;
    }
    // The destructor body runs before the members are destroyed, so the engine is released while
    // meta and the buffers still exist, also when an ASSERT leaves the test early.
    ~Stage() { regis.DeInit(); }

    // Processes one frame and then advances the state between frames, whatever the result was. A
    // test that needs to set firstFrame or preCameraState itself calls Process() directly. The
    // frame's luma may be changed, since registration equalises it in place.
    KRetCode Run(Frame &f)
    {
        meta.img = &f.img;
        KRetCode r = regis.Process();
        // What the motion extraction stage does at the end of a frame.
        meta.firstFrame = false;
        meta.preCameraState = meta.cameraState;
        return r;
    }
};

// Floor of the 2 x 2 mean, the half-resolution image of a frame.
std::vector<uint8_t> Half(const Frame &f)
{
    // Integer division drops the last column or row of an odd-sized frame. Source rows are stepped
    // by the stride, while the output is packed.
    const int w = f.img.width / 2, h = f.img.height / 2;
    std::vector<uint8_t> out(static_cast<size_t>(w) * h);
    const uint8_t *s = f.data.data();
    const int st = f.img.strideWidth;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // The sum is formed in int, so four bytes cannot overflow, and the shift rounds down:
            // 10, 11, 12 and 14 add up to 47, giving 11 rather than 12.
            out[y * w + x] = static_cast<uint8_t>(
                (s[2 * y * st + 2 * x] + s[2 * y * st + 2 * x + 1] + s[(2 * y + 1) * st + 2 * x] +
                 s[(2 * y + 1) * st + 2 * x + 1]) >>
                2);
        }
    }
    return out;
}

// Mean absolute difference of two packed half-resolution images, ignoring a border of margin
// pixels where a warp may have no source. The margin must leave at least one pixel, otherwise the
// result is 0 / 0.
double MeanAbsDiff(const uint8_t *a, const uint8_t *b, int margin)
{
    double sum = 0;
    int n = 0;
    for (int y = margin; y < kDsH - margin; ++y) {
        for (int x = margin; x < kDsW - margin; ++x, ++n) {
            sum += std::abs(a[y * kDsW + x] - b[y * kDsW + x]);
        }
    }
    return sum / n;
}

// cam maps full-resolution coordinates of the previous frame to those of the current one; name
// becomes the test's suffix.
struct MotionCase {
    const char *name;
    Mat3 cam;
};

class CameraMotion : public testing::TestWithParam<MotionCase> {};

// Registration warps the current half image into the previous frame's
// geometry: each previous pixel p is read at H'(p) in the current image. The
// truth is the camera motion brought to half resolution, S M S^-1.
TEST_P(CameraMotion, BackgroundAlignedWithinOneHalfResolutionPixel)
{
    // The first frame is rendered with the identity, so c.cam is the whole motion between the two
    // frames and serves directly as the truth.
    const MotionCase c = GetParam();
    bool real = false;
    of_pairs::Gray scene = regis_frames::Scene("building.jpg", &real);
    Frame f0 = regis_frames::Render(scene, Mat3::Identity());
    Frame f1 = regis_frames::Render(scene, c.cam);

    Stage s;
    ASSERT_EQ(s.Run(f0), RC_OK);
    // Copied before the second Run, which overwrites ds with the half image of the current frame.
    std::vector<uint8_t> prevDs(s.ds.begin(), s.ds.begin() + kDsW * kDsH);
    ASSERT_EQ(s.Run(f1), RC_OK);
    const uint64_t inliers = s.regis.MatchParam().matchResultNum;  // packed record: read by value
    // Four point pairs already determine a homography, so eight leave some redundancy. The kind of
    // scene is added to the message because a photo and a texture yield different features.
    ASSERT_GE(inliers, 8u) << (real ? "photo" : "texture");

    float hw[9];
    std::memcpy(hw, s.regis.WarpParam().hMatrix, sizeof(hw));
    double worst = 0;
    // Samples the error on a 10-pixel grid, leaving out 20 pixels at each border.
    for (int y = 20; y < kDsH - 20; y += 10) {
        for (int x = 20; x < kDsW - 20; x += 10) {
            // hw is read in row-major order, and the third row gives the projective divisor for
            // both coordinates.
            const double w = hw[6] * x + hw[7] * y + hw[8];
            const double qx = (hw[0] * x + hw[1] * y + hw[2]) / w;
            const double qy = (hw[3] * x + hw[4] * y + hw[5]) / w;
            double tx, ty;
            // Doubling the input and halving the output brings the full-resolution motion to half
            // resolution. For the pan (10, -6), the point (100, 50) becomes (200, 100), moves to
            // (210, 94) and is expected at (105, 47).
            c.cam.Apply(2.0 * x, 2.0 * y, tx, ty);
            worst = std::max(worst, std::hypot(qx - tx / 2, qy - ty / 2));
        }
    }
    RecordProperty("worst_misalignment_half_px", std::to_string(worst));
    EXPECT_LT(worst, 1.0) << "largest background misalignment, half-resolution pixels";

    // And in the pixels: the registered image matches the previous one far
    // better than the unregistered current image does.
    const double registered = MeanAbsDiff(s.warp.data(), prevDs.data(), 24);
    // After the second Run ds holds the current frame unwarped, which gives the baseline.
    // Comparing with it, instead of with a fixed limit, keeps the check independent of scene
    // contrast.
    const double unregistered = MeanAbsDiff(s.ds.data(), prevDs.data(), 24);
    EXPECT_LT(registered, 0.5 * unregistered);
    EXPECT_EQ(s.meta.warpImg.size, static_cast<uint64_t>(kDsW * kDsH));
    // The common region stays in full-resolution coordinates.
    EXPECT_GT(s.meta.commonRegionXMax, kW / 2);
    // A half-resolution coordinate could not exceed kH / 2, so this bound tells the two scales
    // apart.
    EXPECT_GT(s.meta.commonRegionYMax, kH / 2);
    EXPECT_EQ((s.meta.commonRegionXMax - s.meta.commonRegionXMin) % 4, 0);
    EXPECT_EQ((s.meta.commonRegionYMax - s.meta.commonRegionYMin) % 8, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Motions, CameraMotion,
    testing::Values(MotionCase{"Pan10px", Mat3::Translation(10, -6)},
                    MotionCase{"PanSubPixel", Mat3::Translation(-7.5, 4.25)},
                    MotionCase{"Roll2deg", Mat3::Similarity(2.0, 1.0, 0, 0)},
                    MotionCase{"Zoom4pc", Mat3::Similarity(0.0, 1.04, 0, 0)},
                    MotionCase{"RollZoomPan", Mat3::Similarity(-1.5, 0.97, 5, 3)}),
    [](const testing::TestParamInfo<MotionCase> &i) { return std::string(i.param.name); });

// Regression: the strip the current frame does not cover was left at 0 and
// showed up as strong motion along the border whenever the camera moved.
// There the registered image now takes the previous image's pixels; inside,
// the warp is untouched.
TEST(ModRegisUncovered, BorderTheCameraLeftTakesThePreviousImage)
{
    // Two stages see the same motion, but just one is given the previous image. The other shows
    // what the plain warp produces and is the reference for the covered area.
    bool real = false;
    of_pairs::Gray scene = regis_frames::Scene("building.jpg", &real);
    Frame f0 = regis_frames::Render(scene, Mat3::Identity());
    Frame f1 = regis_frames::Render(scene, Mat3::Translation(12, 8));

    Stage withPrevious, without;
    ASSERT_EQ(withPrevious.Run(f0), RC_OK);
    ASSERT_EQ(without.Run(f0), RC_OK);
    // What the motion extraction stage keeps of the first frame.
    std::copy(withPrevious.ds.begin(), withPrevious.ds.begin() + kDsW * kDsH, withPrevious.pre.begin());
    // The pixels are copied into the lent buffer, and the dimensions must be set along with them
    // to describe that image.
    withPrevious.meta.preFrame.width = kDsW;
    withPrevious.meta.preFrame.height = kDsH;
    Frame g0 = f1;
    ASSERT_EQ(withPrevious.Run(f1), RC_OK);
    ASSERT_EQ(without.Run(g0), RC_OK);

    int strip = 0, changed = 0;
    for (int y = 0; y < kDsH; ++y) {
        for (int x = 0; x < kDsW; ++x) {
            const size_t i = static_cast<size_t>(y) * kDsW + x;
            // A shift of (12, 8) is (6, 4) at half resolution: previous column x is read at x + 6,
            // which lies outside the current image from kDsW - 6 on.
            const bool outside = x >= kDsW - 6 || y >= kDsH - 4;  // (12, 8) at full resolution
            // The two pixels between inside and outside are not judged, since a small error in the
            // estimated motion decides whether they are covered.
            const bool inside = x < kDsW - 8 && y < kDsH - 6;
            if (outside) {
                ++strip;
                EXPECT_EQ(without.warp[i], 0) << x << "," << y;
                EXPECT_EQ(withPrevious.warp[i], withPrevious.pre[i]) << x << "," << y;
            } else if (inside) {
                changed += withPrevious.warp[i] != without.warp[i];
            }
        }
    }
    EXPECT_GT(strip, 0);
    EXPECT_EQ(changed, 0) << "pixels the current frame covers must stay as warped";
}

// Inputs that select the path, with bypassed as the expected outcome.
struct BypassCase {
    const char *name;
    int byPassRegis, cameraState, preCameraState;
    bool bypassed;
};

class Bypass : public testing::TestWithParam<BypassCase> {};

// The stage is bypassed when the switch is set or when camera state 2 holds for both the previous
// and the current frame. State 2 following state 1 still registers, and the engine must then
// exist.
TEST_P(Bypass, HalfImageInBothBuffersAndNoEngine)
{
    const BypassCase c = GetParam();
    of_pairs::Gray scene = regis_frames::Scene("");
    Frame f = regis_frames::Render(scene, Mat3::Identity());
    const std::vector<uint8_t> before = f.data;
    Stage s;
    s.meta.byPassRegis = c.byPassRegis;
    s.meta.cameraState = c.cameraState;
    s.meta.preCameraState = c.preCameraState;
    s.meta.img = &f.img;
    ASSERT_EQ(s.regis.Process(), RC_OK);
    EXPECT_EQ(s.regis.IsRegisInit(), !c.bypassed);
    if (c.bypassed) {
        // The buffers are larger than the image, so just the leading half.size() bytes are
        // compared.
        const std::vector<uint8_t> half = Half(f);
        EXPECT_TRUE(std::equal(half.begin(), half.end(), s.warp.begin()));
        EXPECT_TRUE(std::equal(half.begin(), half.end(), s.ds.begin()));
        EXPECT_EQ(s.meta.warpImg.size, half.size());
        EXPECT_EQ(s.meta.preFrameDs.size, half.size()) << "the motion stage copies the previous frame by this size";
        EXPECT_EQ(f.data, before) << "a bypassed frame is not equalised";
    } else {
        EXPECT_NE(f.data, before) << "the caller's luma is equalised in place";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Bypass,
                         testing::Values(BypassCase{"CameraStateTwiceTwo", 0, 2, 2, true},
                                         BypassCase{"Switch", 1, 1, 0, true},
                                         BypassCase{"CameraStateTwoAfterOne", 0, 2, 1, false},
                                         BypassCase{"Normal", 0, 1, 1, false}),
                         [](const testing::TestParamInfo<BypassCase> &i) { return std::string(i.param.name); });

TEST(ModRegisFirstFrame, EngineCreatedPointsKeptNoWarp)
{
    Frame f = regis_frames::Render(regis_frames::Scene("fruits.jpg"), Mat3::Identity());
    Stage s;
    s.meta.img = &f.img;
    ASSERT_EQ(s.regis.Process(), RC_OK);
    EXPECT_TRUE(s.regis.IsRegisInit());
    // The first frame has no predecessor to match. Its points are carried into the reference set
    // for the next frame, hence equal counts in both sets.
    const uint32_t kept = s.regis.RefExtractParam().featurePointNum;
    const uint32_t found = s.regis.CurExtractParam().featurePointNum;
    EXPECT_GT(kept, 50u);
    EXPECT_EQ(kept, found);
    EXPECT_TRUE(std::all_of(s.warp.begin(), s.warp.end(), [](uint8_t v) { return v == 0xA5; }));
    const std::vector<uint8_t> half = Half(f);  // of the equalised frame
    EXPECT_TRUE(std::equal(half.begin(), half.end(), s.ds.begin()));
    EXPECT_EQ(s.meta.preFrameDs.size, half.size());
}

// The point, descriptor and match buffers live in packed records whose
// pointer members sit at unaligned offsets; a leak check while the stage is
// alive must still see them as reachable.
TEST(ModRegisBuffers, ReachableWhileTheStageLives)
{
#ifdef QOMOD_TEST_LSAN
    Frame f = regis_frames::Render(regis_frames::Scene("fruits.jpg"), Mat3::Identity());
    Stage s;
    s.meta.img = &f.img;
    ASSERT_EQ(s.regis.Process(), RC_OK);
    ASSERT_TRUE(s.regis.IsRegisInit());
    // This check reports leaks through its return value without ending the process. It must run
    // before the Stage goes out of scope, as the destructor releases the buffers in question.
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#else
    GTEST_SKIP() << "needs LeakSanitizer (AddressSanitizer build)";
#endif
}

// 641 / 2 truncates to 320, so the last luma column has no part in the half image.
TEST(ModRegisGeometry, OddWidthHalvesDown)
{
    of_pairs::Gray scene = of_pairs::Texture(641, 480, 5);
    std::vector<uint8_t> data(641 * 480 * 3 / 2, 128);
    std::copy(scene.px.begin(), scene.px.end(), data.begin());
    MotionObjDetImage img{};
    img.data = data.data();
    img.size = img.capacity = data.size();
    img.width = 641;
    img.height = 480;
    img.strideWidth = 641;
    Stage s;
    s.meta.img = &img;
    ASSERT_EQ(s.regis.Process(), RC_OK);
    EXPECT_EQ(s.meta.preFrameDs.size, 320u * 240u);
}

// The half image is 960 x 540, or 518400 bytes. Both paths write it, so the size has to be refused
// with and without the bypass, and before an engine is created.
TEST(ModRegisGeometry, HalfImageLargerThanTheBuffersIsRefused)
{
    std::vector<uint8_t> data(1920 * 1080 * 3 / 2, 100);
    MotionObjDetImage img{};
    img.data = data.data();
    img.size = img.capacity = data.size();
    img.width = 1920;
    img.height = 1080;
    img.strideWidth = 1920;
    for (int bypass = 0; bypass < 2; ++bypass) {
        Stage s;
        s.meta.byPassRegis = bypass;
        s.meta.img = &img;
        EXPECT_EQ(s.regis.Process(), RC_Error);
        EXPECT_FALSE(s.regis.IsRegisInit());
    }
}

TEST(ModRegisCommonRegion, FoldsTargetPointsAndRoundsToMultiplesOfFourAndEight)
{
    Frame f = regis_frames::Render(regis_frames::Scene(""), Mat3::Identity());
    Stage s;
    EXPECT_EQ(s.regis.UpdateCommonRegion(), RC_Error) << "no match buffer before the engine exists";
    s.meta.img = &f.img;
    ASSERT_EQ(s.regis.Process(), RC_OK);
    // Fetched after Process(), because the match buffer is allocated when the engine is created.
    // The real matches are then replaced by two known points.
    ORBMatchProcessParam &m = s.regis.MatchParam();
    MatchResult *results = m.matchResults;
    results[0].targetFeaturePointInfo.x = 10;
    results[0].targetFeaturePointInfo.y = 20;
    results[1].targetFeaturePointInfo.x = 111;
    results[1].targetFeaturePointInfo.y = 37;
    m.matchResultNum = 2;
    // Inverted start values, minimum high and maximum low, let the first point replace both
    // bounds.
    s.meta.commonRegionXMin = 640;
    s.meta.commonRegionYMin = 480;
    s.meta.commonRegionXMax = 0;
    s.meta.commonRegionYMax = 0;
    ASSERT_EQ(s.regis.UpdateCommonRegion(), RC_OK);
    EXPECT_EQ(s.meta.commonRegionXMin, 10);
    EXPECT_EQ(s.meta.commonRegionYMin, 20);
    // The minimum stays and the maximum moves down: the width 111 - 10 = 101 is cut to 100, so the
    // maximum is 110. The height 37 - 20 = 17 is cut to 16, giving 36.
    EXPECT_EQ(s.meta.commonRegionXMax, 110);
    EXPECT_EQ(s.meta.commonRegionYMax, 36);
}

TEST(ModRegisDraw, FeaturePointsMarkedInTheCallersFrame)
{
    Frame f = regis_frames::Render(regis_frames::Scene("baboon.jpg"), Mat3::Identity());
    Stage s;
    s.meta.enableDumpDrawOrb = 1;
    s.meta.img = &f.img;
    ASSERT_EQ(s.regis.Process(), RC_OK);
    const uint32_t n = s.regis.CurExtractParam().featurePointNum;
    const FeaturePointInfo *points = s.regis.CurExtractParam().featurePointInfos;
    ASSERT_GT(n, 0u);
    for (uint32_t i = 0; i < n; ++i) {
        const FeaturePointInfo &p = points[i];
        // Red: Y = 0.299 * 255 truncated; chroma of the 2 x 2 block.
        ASSERT_EQ(f.Y(p.x, p.y), 76) << i;
        // The interleaved chroma plane follows the kH * kW luma bytes, with one pair per 2 x 2
        // block. Point (101, 51) falls in chroma row 25 at byte offset 100.
        const size_t c = static_cast<size_t>(kH) * kW + (p.y / 2) * kW + 2 * (p.x / 2);
        ASSERT_EQ(f.data[c], 84);
        ASSERT_EQ(f.data[c + 1], 255);
    }
}

// Fault settings and counters outlive a single test, so they are cleared on both sides. TearDown
// also runs after a failed ASSERT, which keeps an armed fault from reaching the next test.
class Counting : public testing::Test {
protected:
    void SetUp() override { qomod_fault_configure(""); }
    void TearDown() override
    {
        qomod_fault_set_counting(0);
        qomod_fault_configure("");
    }
};

using ModRegisEngine = Counting;

TEST_F(ModRegisEngine, BufferFailureReleasesTheEngineAndTheNextFrameRetries)
{
    Frame f = regis_frames::Render(regis_frames::Scene(""), Mat3::Identity());
    // Each fault breaks a different allocation of the engine's setup, so the cleanup is exercised
    // with different sets of buffers already in place.
    for (const char *fault : {"malloc.refFeaturePointInfos:1", "malloc.curDescriptors:1", "malloc.matchResults:1"}) {
        Stage s;
        s.meta.img = &f.img;
        qomod_fault_configure(fault);
        qomod_fault_set_counting(1);
        EXPECT_EQ(s.regis.Process(), RC_Error) << fault;
        EXPECT_FALSE(s.regis.IsRegisInit());
        // Equal counts show that a session opened before the failure was closed again.
        EXPECT_EQ(qomod_fault_count("evaCreateSession"), qomod_fault_count("evaDeleteSession")) << fault;
        // The fault is still configured here but has already fired, so the same stage can build
        // its engine on the retry.
        EXPECT_EQ(s.regis.Process(), RC_OK) << fault;
        EXPECT_TRUE(s.regis.IsRegisInit());
        qomod_fault_configure("");
    }
}

TEST_F(ModRegisEngine, FailedReleaseLeavesAStageThatKeepsFailing)
{
    Frame f = regis_frames::Render(regis_frames::Scene(""), Mat3::Identity());
    Stage s;
    s.meta.img = &f.img;
    ASSERT_EQ(s.regis.Process(), RC_OK);
    // Makes the release fail partway, after which the stage must still count as initialised.
    qomod_fault_configure("evaStopSession:1");
    EXPECT_EQ(s.regis.Reset(), RC_Error);
    EXPECT_TRUE(s.regis.IsRegisInit());
    // With the fault cleared, the failures below come from state the stage has kept, not from a
    // new injection.
    qomod_fault_configure("");
    EXPECT_EQ(s.regis.Process(), RC_Error);
    EXPECT_EQ(s.regis.Reset(), RC_Error);
    EXPECT_EQ(s.regis.DeInit(), RC_Error);
}

TEST_F(ModRegisEngine, ResetReleasesAndTheNextFrameStartsAnew)
{
    Frame f = regis_frames::Render(regis_frames::Scene(""), Mat3::Identity());
    Stage s;
    s.meta.img = &f.img;
    ASSERT_EQ(s.regis.Process(), RC_OK);
    // Counting starts after the engine was created, so the single deletion expected below belongs
    // to Reset().
    qomod_fault_set_counting(1);
    EXPECT_EQ(s.regis.Reset(), RC_OK);
    EXPECT_FALSE(s.regis.IsRegisInit());
    EXPECT_EQ(qomod_fault_count("evaDeleteSession"), 1);
    EXPECT_EQ(s.regis.Reset(), RC_OK) << "nothing to release";
    // The frame after a reset has no reference points to match, so it is marked as a first frame
    // again.
    s.meta.firstFrame = true;
    ASSERT_EQ(s.regis.Process(), RC_OK);
    EXPECT_TRUE(s.regis.IsRegisInit());
}

} // namespace
