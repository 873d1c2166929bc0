/*
 * Runs the motion detection stage on synthetic images and flow fields and checks its steps singly
 * and as a whole frame. A global environment builds the Nyx session once; the fixture then gives
 * each test fresh metadata, buffers and a stage, which must be initialised before it processes
 * anything. A first frame stores the previous image, and a second one compares a registered image
 * with it and reads the flow, with the difference work done in a worker task. Internal buffers are
 * reached through an access struct, and failures are provoked with the process-wide fault switch
 * and confirmed in the captured log.
 */
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "algo/AlgoSessionOption.h"
#include "algo/process/ModProcess.h"
#include "utils/Utils.h"
#include "dsp/NyxSession.h"
#include "qomod_platform/fault.h"

namespace QOCF {

// Gives the tests direct handles on the stage's internals. The accessors that return references
// let a test write into the stage, for example to set a length before calling one step alone.
struct ModProcessTestAccess {
    static MaskBuffer &GrayDiffMask(ModProcess &p) { return p.mGrayDiffMask; }
    static MaskBuffer &DiffMorphology(ModProcess &p) { return p.mDiffMorphology; }
    static MaskBuffer &FlowGrayMask(ModProcess &p) { return p.mFlowGrayMask; }
    static MaskBuffer &FlowMask(ModProcess &p) { return p.mFlowMask; }
    static uint8_t *TmpGrayDiff(ModProcess &p) { return p.mTmpGrayDiff; }
    static uint8_t *TmpFlowDiff(ModProcess &p) { return p.mTmpFlowDiff; }
    static uint8_t *GrayDiff(ModProcess &p) { return p.mGrayDiff.data; }
    static int32_t &GrayDiffLen(ModProcess &p) { return p.mGrayDiff.len; }
    // The stage keeps ownership; the pointer is good only as long as its smart pointer holds the
    // buffer.
    static uint8_t *FlowGray(ModProcess &p) { return p.flowGrayUptr.get(); }
    static uint64_t Handle(ModProcess &p) { return p.dspHandle; }
    // Stays null until a frame starts the worker, which lets tests tell that bypass and first
    // frames do not start one.
    static std::shared_ptr<Nyx::CTask<KRetCode>> &Task(ModProcess &p) { return p.calImgDiffTask; }
    static const char *AlgoName(ModProcess &p) { return p.mDspAlgoName; }

    // The buffers that are null before Init, aligned to 128 bytes after it and null again after
    // DeInit. The flow grey image is not among them and is checked separately.
    static std::vector<uint8_t *> Buffers(ModProcess &p)
    {
        return {p.mGrayDiffMask.data, p.mDiffMorphology.data, p.mFlowGrayMask.data,
                p.mFlowMask.data,     p.mTmpGrayDiff,         p.mTmpFlowDiff};
    }
};

} // namespace QOCF

namespace {

using QOCF::DomainList;
using QOCF::MaskBuffer;
using QOCF::MetaData;
using QOCF::ModProcess;
using Access = QOCF::ModProcessTestAccess;
using qomod_test::LogCapture;

// The caller's frame and the grid at half its size; kHalf, 320 * 240 = 76800, is the pixel count
// of one mask.
constexpr int kW = 640, kH = 480, kHW = 320, kHH = 240, kHalf = kHW * kHH;

// Builds the session that the stages open their service in, once for the whole run, and takes it
// down after the last test.
class SessionEnvironment : public testing::Environment {
public:
    void SetUp() override
    {
        // Installed before Build so that the messages of the session's start are captured too.
        LogCapture::Install();
        QOCF::AlgoSessionOption option;
        option.name = "QoMod";
        option.setting1 = 7;
        option.setting2 = 4;
        option.setting3 = 2;
        option.dspStubPath = MOJDSP_STUB_PATH;
        ASSERT_EQ(Nyx::Build(option), RC_OK);
    }
    void TearDown() override { Nyx::UninitRuntime(Nyx::GetSession()); }
};

// Initialising this variable registers the environment before main runs; googletest owns the
// object and deletes it.
testing::Environment *const gSession = testing::AddGlobalTestEnvironment(new SessionEnvironment);

// Flow x component (sixteenths of a pixel) whose grey value is g in both the
// eight-vector and the single-vector conversion.
int16_t FlowForGrey(int g)
{
    // Collects every x for which both formulas give g. For g = 40 these are 179 to 183, since 179
    // / 16 * 3.5777 is 40.03 and 184 / 16 * 3.5777 is 41.14.
    std::vector<int> hits;
    for (int x = 0; x < 4096; ++x) {
        float m = std::sqrt((x * 0.0625f) * (x * 0.0625f));
        // Past 255 the first form saturates while the second keeps the low eight bits: x = 1145, a
        // speed of 71.5625, gives 255 and 0, so it is no hit.
        int block = static_cast<int>(std::min(m * 3.5777087f, 255.0f));
        int single = static_cast<int>(m / 71.554176f * 256.0f) & 0xff;
        if (block == g && single == g) {
            hits.push_back(x);
        }
    }
    // The middle hit stays clear of the rounding limits at both ends: 181 for grey 40. A result of
    // -1 means that no x gives this grey.
    return hits.empty() ? -1 : static_cast<int16_t>(hits[hits.size() / 2]);
}

// A moving block covering x0 to x0 + size - 1 in each direction, so the last column and row are
// inclusive when compared with box bounds.
struct Square {
    int x0, y0, size;   // half-resolution pixels
    int vx, vy;         // whole pixels per frame
    int diff = 128;     // grey difference inside the square
};

// One stage on its own metadata, with the frame buffers the algorithm frame
// would allocate, a 640 x 480 caller frame and a 320 x 240 flow field.
class StageTest : public testing::Test {
protected:
    // Leaves the stage constructed but not initialised, so that tests can look at the state before
    // Init or make Init fail.
    void SetUp() override
    {
        qomod_fault_configure("");
        mPreFrame.assign(460800, 0);
        mPreFrameDs.assign(307200, 0);
        mWarp.assign(307200, 0);
        mFrame.assign(kW * kH * 3 / 2, 16);
        mFlow.assign(kHalf * 2, 0);
        // The metadata holds raw pointers into the fixture's vectors. Tests may refill these
        // vectors but must not resize them while the stage is in use.
        md.preFrame.data = mPreFrame.data();
        md.preFrame.capacity = mPreFrame.size();
        md.preFrameDs.data = mPreFrameDs.data();
        md.preFrameDs.capacity = mPreFrameDs.size();
        md.warpImg.data = mWarp.data();
        md.warpImg.capacity = mWarp.size();
        mImg = {};
        mImg.data = mFrame.data();
        mImg.size = mFrame.size();
        mImg.capacity = mFrame.size();
        mImg.width = kW;
        mImg.height = kH;
        mImg.strideWidth = kW;
        mImg.strideHeight = kH;
        // A recognisable marker: the first-frame test checks that these eight bytes are carried
        // over to the stored previous image.
        std::memcpy(mImg.extra, "EXTRA-8B", 8);
        md.img = &mImg;
        mDepth = {nullptr, 1};
        md.depth = &mDepth;
        md.cameraState = 1;
        // 240 rows of 320 vectors with a stride of 320. Each vector is an interleaved x, y pair,
        // which is why mFlow holds 2 * kHalf values.
        md.of = {mFlow.data(), nullptr, kHH, kHW, kHW};
        md.minBoxBorder = 2;
        md.minDiffPointInBox = 10;
        md.madThreshold = 100;
        md.dspLibSkel = "";
        // The stage gets a pointer to md, not a snapshot, so tests can change thresholds and flags
        // after construction and before a call.
        stage = std::make_shared<ModProcess>(&md);
        // Drops the messages of earlier tests, so a log check can match only what this test
        // caused.
        LogCapture::Install().Clear();
    }
    void TearDown() override
    {
        qomod_fault_configure("");
        // Printed before DeInit runs, so the listing ends with the messages of the failed test
        // itself.
        if (HasFailure()) {
            for (const std::string &line : LogCapture::Install().Lines()) {
                std::printf("  log: %s\n", line.c_str());
            }
        }
        // Skipped when Init did not succeed or the test has already called DeInit, because a
        // second DeInit returns RC_Error.
        if (mInitialised) {
            EXPECT_EQ(stage->DeInit(), RC_OK);
        }
        stage.reset();
    }

    void InitStage()
    {
        // A failed assertion returns from this helper at once, so the flag stays false and
        // TearDown does not call DeInit.
        ASSERT_EQ(stage->Init(), RC_OK);
        mInitialised = true;
    }

    std::vector<uint8_t> Texture(unsigned seed)
    {
        // The generator's sequence is fixed by the C++ standard, so a seed gives the same texture
        // everywhere and different seeds give images that are easy to tell apart.
        std::mt19937 rng(seed);
        std::vector<uint8_t> t(kHalf);
        for (auto &v : t) {
            v = static_cast<uint8_t>(rng());
        }
        return t;
    }

    // Stores the texture as the previous image through a first frame.
    void FirstFrame(const std::vector<uint8_t> &texture)
    {
        std::copy(texture.begin(), texture.end(), mPreFrameDs.begin());
        md.preFrameDs.size = kHalf;
        // With the flag set, Process stores preFrameDs without comparing anything and clears the
        // flag. Tests with several cases use this to restore a known previous image before each
        // one.
        md.firstFrame = true;
        ASSERT_EQ(stage->Process(), RC_OK);
        ASSERT_FALSE(md.firstFrame);
    }

    // The registered image differs from the texture inside each square, and
    // the flow there is the square's velocity; elsewhere both are still.
    void SecondFrame(const std::vector<uint8_t> &texture, const std::vector<Square> &squares)
    {
        // Prepares the inputs but does not call Process, so a test can still alter them. Sizes and
        // flow are rewritten on each call, which undoes changes made for an earlier case.
        std::copy(texture.begin(), texture.end(), mWarp.begin());
        md.warpImg.size = kHalf;
        // This copy is the image that a successful frame stores as the next previous one.
        std::copy(texture.begin(), texture.end(), mPreFrameDs.begin());
        md.preFrameDs.size = kHalf;
        std::fill(mFlow.begin(), mFlow.end(), 0);
        for (const Square &s : squares) {
            for (int y = s.y0; y < s.y0 + s.size; ++y) {
                for (int x = s.x0; x < s.x0 + s.size; ++x) {
                    const int i = y * kHW + x;
                    // Adding below 128 and subtracting from 128 up keeps the result within a byte
                    // when diff is 128: 100 becomes 228 and 200 becomes 72. The absolute
                    // difference is therefore the same over the whole square.
                    mWarp[i] = static_cast<uint8_t>(texture[i] < 128 ? texture[i] + s.diff : texture[i] - s.diff);
                    // Flow is stored in sixteenths of a pixel, so a speed of 3 is written as 48.
                    mFlow[2 * i] = static_cast<int16_t>(s.vx * 16);
                    mFlow[2 * i + 1] = static_cast<int16_t>(s.vy * 16);
                }
            }
        }
    }

    MetaData md;
    std::shared_ptr<ModProcess> stage;
    std::vector<uint8_t> mPreFrame, mPreFrameDs, mWarp, mFrame;
    std::vector<int16_t> mFlow;
    MotionObjDetImage mImg{};
    MotionObjDetDepth mDepth{};
    // True while TearDown still owes the stage a DeInit; tests that call DeInit themselves set it
    // back to false.
    bool mInitialised = false;
};

// ---- Lifecycle ----

TEST_F(StageTest, InitAllocatesAlignedBuffersAndOpensTheService)
{
    EXPECT_STREQ(Access::AlgoName(*stage), "MotionObjectDetect");
    for (uint8_t *p : Access::Buffers(*stage)) {
        EXPECT_EQ(p, nullptr);
    }
    InitStage();
    for (uint8_t *p : Access::Buffers(*stage)) {
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 128, 0u);
    }
    EXPECT_NE(Access::FlowGray(*stage), nullptr);
    EXPECT_NE(Access::Handle(*stage), 0u);
    EXPECT_STREQ(std::getenv("ADSP_LIBRARY_PATH"), "");
    EXPECT_TRUE(LogCapture::Install().Has("CreateCDSPTask_MOJDspAlgo_Init successed, dspHandle = "));

    // Reset and ResetState keep every buffer and the session.
    const std::vector<uint8_t *> before = Access::Buffers(*stage);
    // Comparing pointers and handle shows that nothing was freed and allocated anew, which
    // comparing contents would not.
    const uint64_t handle = Access::Handle(*stage);
    EXPECT_EQ(stage->Reset(), RC_OK);
    EXPECT_EQ(stage->ResetState(), RC_OK);
    EXPECT_EQ(Access::Buffers(*stage), before);
    EXPECT_EQ(Access::Handle(*stage), handle);

    EXPECT_EQ(stage->DeInit(), RC_OK);
    mInitialised = false;
    for (uint8_t *p : Access::Buffers(*stage)) {
        EXPECT_EQ(p, nullptr);
    }
}

// Makes one allocation or service call fail per case and checks that Init gives back whatever it
// had obtained up to that point.
TEST_F(StageTest, InitFailuresReleaseEveryBuffer)
{
    struct Case {
        const char *fault;
        const char *message;
        int closeCalls;  // MOJDspAlgo_close made by Init itself
    };
    // Only the last case expects a close: by then the session is open and Init has to undo that,
    // whereas a failed open leaves nothing to close.
    const Case cases[] = {
        {"malloc.flowGrayUptr", "malloc flowGrayUptr faild", 0},
        {"malloc.mGrayDiffMask", "memalign mGrayDiffMask failed", 0},
        {"malloc.mDiffMorphology", "memalign mDiffMorphology failed", 0},
        {"malloc.mFlowGrayMask", "memalign mFlowGrayMask failed", 0},
        {"malloc.mFlowMask", "memalign mFlowMask failed", 0},
        {"malloc.mTmpGrayDiff", "memalign mTmpGrayDiff failed", 0},
        {"malloc.mTmpFlowDiff", "memalign mTmpFlowDiff failed", 0},
        {"MOJDspAlgo_open", "open dsp session failed, ret = ", 0},
        {"MOJDspAlgo_Init", "init dsp session failed, ret = ", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        LogCapture::Install().Clear();
        // Each case gets its own stage, and the fixture's stage stays uninitialised, so TearDown
        // makes no DeInit call.
        auto p = std::make_shared<ModProcess>(&md);
        qomod_fault_configure((std::string(c.fault) + ":1").c_str());
        EXPECT_EQ(p->Init(), RC_Error);
        // Read before the next configure call, which clears the counts.
        EXPECT_EQ(qomod_fault_count("MOJDspAlgo_close"), c.closeCalls);
        qomod_fault_configure("");
        for (uint8_t *b : Access::Buffers(*p)) {
            EXPECT_EQ(b, nullptr);
        }
        EXPECT_TRUE(LogCapture::Install().Has(c.message));
        // The summary line is required for the allocation cases; for the two service cases only
        // their own message is checked.
        if (std::strncmp(c.fault, "malloc.", 7) == 0) {
            EXPECT_TRUE(LogCapture::Install().Has("Init failed, ret = RC_Error"));
        }
    }
}

// A failing de-initialisation still closes the session, and both lines of
// success are written whatever the results.
TEST_F(StageTest, DeInitMakesBothCallsWhenTheFirstFails)
{
    InitStage();
    // Cleared before the calls below, because this test uses up the DeInit that TearDown would
    // make.
    mInitialised = false;
    const uint64_t handle = Access::Handle(*stage);
    qomod_fault_configure("MOJDspAlgo_Deinit:1");
    EXPECT_EQ(stage->DeInit(), RC_Error);
    // The count proves that the close was still attempted after the failed de-initialisation; it
    // must be read before the switch is configured again.
    EXPECT_EQ(qomod_fault_count("MOJDspAlgo_close"), 1);
    LogCapture &log = LogCapture::Install();
    EXPECT_TRUE(log.Has("deinit dsp session failed, ret = "));
    EXPECT_TRUE(log.Has("CreateCDSPTask_MOJDspAlgo_Deinit successed"));
    EXPECT_TRUE(log.Has("CreateCDSPTask_MOJDspAlgo_close successed"));
    // The session really is closed: a second DeInit finds no session at all.
    qomod_fault_configure("");
    log.Clear();
    EXPECT_EQ(stage->DeInit(), RC_Error);
    EXPECT_TRUE(log.Has("close dsp session failed, ret = "));
    // Closing leaves the handle's value in place, so a nonzero handle does not mean that a session
    // is open.
    EXPECT_EQ(Access::Handle(*stage), handle);
}

TEST_F(StageTest, SetEnv)
{
    const char *name = "QOMOD_TEST_SETENV";
    LogCapture &log = LogCapture::Install();
    EXPECT_FALSE(stage->SetEnv(nullptr, "x"));
    EXPECT_FALSE(stage->SetEnv(name, nullptr));
    EXPECT_TRUE(log.Has("SetEnv: invalid env name or val"));

    unsetenv(name);
    EXPECT_TRUE(stage->SetEnv(name, "/a;/b"));
    EXPECT_STREQ(std::getenv(name), "/a;/b");
    EXPECT_TRUE(log.Has("SetEnv: QOMOD_TEST_SETENV is set to /a;/b"));

    // Cleared so that the next check sees the message of the repeated call alone.
    log.Clear();
    EXPECT_TRUE(stage->SetEnv(name, "/a;/b"));
    EXPECT_TRUE(log.Has("SetEnv: QOMOD_TEST_SETENV is already set to /a;/b"));

    // Only the first 128 characters are compared.
    const std::string prefix(128, 'p');
    // Old and new value agree in their first 128 characters, so SetEnv takes them as equal: it
    // returns true and the old value stays.
    setenv(name, (prefix + "old").c_str(), 1);
    EXPECT_TRUE(stage->SetEnv(name, (prefix + "new").c_str()));
    EXPECT_EQ(std::string(std::getenv(name)), prefix + "old");
    // With 127 shared characters the difference falls on character 128, which is still compared,
    // so this time the value is replaced.
    const std::string shorter(127, 'p');
    EXPECT_TRUE(stage->SetEnv(name, (shorter + "q").c_str()));
    EXPECT_EQ(std::string(std::getenv(name)), shorter + "q");
    unsetenv(name);
}

// ---- Difference binarisation ----

TEST_F(StageTest, BinaryGrayDiffByHistogram)
{
    InitStage();
    struct Case {
        const char *what;
        std::vector<std::pair<int, int>> runs;  // (value, count) in pixel order
        std::vector<uint8_t> want;              // per run
        KRetCode rc;
    };
    // The expected masks fit a limit of (largest - smallest) / 10 on the distance from the
    // dominant value. In the first case that is 100 / 10 = 10, so 10 is background and 11
    // foreground. In the second it is (80 - 30) / 10 = 5, so 45 stays background while 46 and the
    // darker 30 are marked.
    const Case cases[] = {
        {"zero background, a block at 50 and a maximum of 100",
         {{0, 1000}, {10, 50}, {50, 200}, {100, 30}, {11, 5}}, {0, 0, 1, 1, 1}, RC_OK},
        {"global brightness change: 40 dominates, 30 is foreground",
         {{40, 1000}, {30, 100}, {45, 20}, {46, 20}, {80, 10}}, {0, 1, 0, 1, 1}, RC_OK},
        {"all differences equal", {{7, 500}}, {}, RC_Error},
    };
    // The difference image is written straight into the stage's buffer, which bypasses the worker
    // and tests the binarisation alone.
    uint8_t *diff = Access::GrayDiff(*stage);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int n = 0;
        for (auto [value, count] : c.runs) {
            std::fill(diff + n, diff + n + count, static_cast<uint8_t>(value));
            n += count;
        }
        // Tells the stage how many bytes are in use; what lies behind the n filled ones does not
        // belong to the case.
        Access::GrayDiffLen(*stage) = n;
        MaskBuffer &mask = Access::GrayDiffMask(*stage);
        // A length of 0 and a filler of 9 are values a successful call does not leave behind, so
        // an unwritten pixel is noticed, and so is a failed call that sets the length.
        mask.len = 0;
        std::fill(mask.data, mask.data + n, 9);
        ASSERT_EQ(stage->BinaryGrayDiffByHistogram(10), c.rc);
        if (c.rc != RC_OK) {
            EXPECT_EQ(mask.len, 0);
            continue;
        }
        EXPECT_EQ(mask.len, n);
        int i = 0;
        for (size_t r = 0; r < c.runs.size(); ++r) {
            for (int k = 0; k < c.runs[r].second; ++k, ++i) {
                ASSERT_EQ(mask.data[i], c.want[r]) << "run " << r << " value " << c.runs[r].first;
            }
        }
    }
    // The argument that was 10 above must not be 0; the call is refused as a parameter error.
    EXPECT_EQ(stage->BinaryGrayDiffByHistogram(0), RC_Error);
    EXPECT_TRUE(LogCapture::Install().Has("input parameter error"));
}

// ---- Flow binarisation ----

class OtsuTest : public StageTest {
protected:
    // Fills the flow with grey levels: background level bg, then (grey, count)
    // runs from the start of the grid.
    void FillGreys(int bg, const std::vector<std::pair<int, int>> &runs)
    {
        // FlowForGrey works on the x component alone, so y is kept at 0 and the vector's length
        // equals x.
        const int16_t bgX = FlowForGrey(bg);
        for (int i = 0; i < kHalf; ++i) {
            mFlow[2 * i] = bgX;
            mFlow[2 * i + 1] = 0;
        }
        int i = 0;
        for (auto [grey, count] : runs) {
            const int16_t x = FlowForGrey(grey);
            for (int k = 0; k < count; ++k, ++i) {
                // The remainder keeps the index inside the grid; runs are laid one after the other
                // from pixel 0.
                mFlow[2 * (i % kHalf)] = x;
            }
        }
    }
    // The threshold the mask shows: every grey above it is 1, at or below 0.
    void ExpectMaskIsGreyAbove(int threshold)
    {
        // Compares with the grey image that the stage computed itself, so this check depends on
        // the threshold and not on the grey conversion.
        const uint8_t *gray = Access::FlowGray(*stage);
        const MaskBuffer &mask = Access::FlowGrayMask(*stage);
        ASSERT_EQ(mask.len, kHalf);
        for (int i = 0; i < kHalf; ++i) {
            ASSERT_EQ(mask.data[i], gray[i] > threshold ? 1 : 0) << "pixel " << i << " grey " << int(gray[i]);
        }
    }
};

// Checks the helper the threshold tests rest on: a flow made for a grey level must come back from
// the stage as that level.
TEST_F(OtsuTest, FlowForGreyGivesTheGreyLevel)
{
    InitStage();
    FillGreys(0, {{1, 10}, {2, 10}, {3, 10}, {6, 10}, {40, 10}});
    ASSERT_EQ(stage->OtsuNeon(&md.of, 256), RC_OK);
    const uint8_t *gray = Access::FlowGray(*stage);
    const int want[] = {1, 2, 3, 6, 40};
    for (int r = 0; r < 5; ++r) {
        for (int k = 0; k < 10; ++k) {
            ASSERT_EQ(gray[r * 10 + k], want[r]);
        }
    }
    // The five runs cover pixels 0 to 49, so pixel 60 shows the background.
    EXPECT_EQ(gray[60], 0);
}

TEST_F(OtsuTest, ThresholdAndFloor)
{
    InitStage();
    struct Case {
        const char *what;
        int bg;
        std::vector<std::pair<int, int>> runs;
        int threshold;
    };
    // With two greys present, each split between them parts the pixels in the same way, so the
    // scores tie and the lowest split is taken: 10 for greys 10 and 20. In the second case greys 1
    // and 2 must come out as 0 although they are moving, because the floor of 3 lies above them,
    // while 6 stays 1.
    const Case cases[] = {
        {"0 and a block at 40: every split ties, the lowest wins and the floor lifts it to 3", 0, {{40, 2000}}, 3},
        {"0, 1, 2 and a maximum of 6: the floor drops the weak levels", 0, {{1, 3000}, {2, 3000}, {6, 800}}, 3},
        {"0 and a block at 4: the lowest split, no floor below a largest grey of 5", 0, {{4, 6800}}, 0},
        {"0 and a block at 5: the floor applies from a largest grey of 5", 0, {{5, 6800}}, 3},
        {"two levels 10 and 20: the split ends at 10", 10, {{20, 30000}}, 10},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FillGreys(c.bg, c.runs);
        ASSERT_EQ(stage->OtsuNeon(&md.of, 256), RC_OK);
        ExpectMaskIsGreyAbove(c.threshold);
    }
}

TEST_F(OtsuTest, Failures)
{
    InitStage();
    EXPECT_EQ(stage->OtsuNeon(nullptr, 256), RC_NullPointer);
    EXPECT_TRUE(LogCapture::Install().Has("Input parameter error."));

    // A flow with a single grey level offers no two classes to separate, so the histogram step
    // reports an error.
    FillGreys(0, {});  // no motion at all
    // Zeroed so that the check at the end shows that the failed call did not set a length.
    Access::FlowGrayMask(*stage).len = 0;
    EXPECT_EQ(stage->OtsuNeon(&md.of, 256), RC_Error);
    EXPECT_TRUE(LogCapture::Install().Has("Utils::CalcGrayHistogram error."));
    EXPECT_EQ(Access::FlowGrayMask(*stage).len, 0);

    // A grid larger than the masks is refused before anything is written.
    MotionObjDetFlow big = md.of;
    // 241 rows of 320 make 77120 pixels, more than the 76800 a mask holds. The flow data has not
    // grown either, so the check must come before any read.
    big.height = kHH + 1;
    EXPECT_EQ(stage->OtsuNeon(&big, 256), RC_Error);
}

// ---- Difference points inside the flow boxes ----

TEST_F(StageTest, CalcFrameDiffPointInBox)
{
    InitStage();
    uint8_t *diff = Access::GrayDiff(*stage);
    uint8_t *morph = Access::DiffMorphology(*stage).data;
    std::fill(diff, diff + kHalf, 0);
    std::fill(morph, morph + kHalf, 0);
    // Box A (10..13 x 20..21): four changed pixels with difference 20, mean
    // squared difference 4 * 400 / 8 = 200.
    for (int x = 10; x < 14; ++x) {
        morph[20 * kHW + x] = 1;
        diff[20 * kHW + x] = 20;
    }
    // Box B (50..51 x 50..51): changed pixels, but weak: 4 * 25 / 4 = 25.
    for (int y = 50; y < 52; ++y) {
        for (int x = 50; x < 52; ++x) {
            morph[y * kHW + x] = 1;
            diff[y * kHW + x] = 5;
        }
    }
    // The all-zero box below has inclusive bounds and therefore covers one pixel. This pixel makes
    // it yield one point with a mean of 200 * 200 / 1 = 40000.
    morph[0] = 1;
    diff[0] = 200;
    const std::vector<MotionObj> boxes = {
        {10, 20, 13, 21, 0, 0, 0, 0},
        {50, 50, 51, 51, 0, 0, 0, 0},
        {0, 0, 0, 0, 0, 0, 0, 0},  // a rejected flow box still inspects pixel (0, 0)
    };
    struct Case {
        int madThreshold;
        std::vector<size_t> sizes;
    };
    // The thresholds sit on and just above the three means 200, 25 and 40000. Box A passes at 200
    // and fails at 201, so a mean equal to the threshold is accepted.
    for (const Case &c : {Case{100, {4, 0, 1}}, Case{200, {4, 0, 1}}, Case{201, {0, 0, 1}}, Case{25, {4, 4, 1}},
                          Case{40001, {0, 0, 0}}}) {
        SCOPED_TRACE(c.madThreshold);
        md.madThreshold = c.madThreshold;
        DomainList points;
        EXPECT_EQ(stage->CalcFrameDiffPointInBox(boxes, kHW, points), RC_OK);
        // A box below the threshold keeps an empty entry, so entry k of the result belongs to box
        // k of the input.
        ASSERT_EQ(points.size(), 3u);
        for (size_t k = 0; k < 3; ++k) {
            EXPECT_EQ(points[k].size(), c.sizes[k]) << "box " << k;
        }
        if (!points[0].empty()) {
            EXPECT_EQ(points[0][0].row, 20);
            EXPECT_EQ(points[0][0].col, 10);
            EXPECT_EQ(points[0][3].col, 13);
        }
    }
    DomainList none;
    EXPECT_EQ(stage->CalcFrameDiffPointInBox({}, kHW, none), RC_OK);
    EXPECT_TRUE(none.empty());
}

// Changed pixels scattered through a wide box, around and across groups of
// eight, come back in raster order, and none from outside the box.
TEST_F(StageTest, CalcFrameDiffPointInBoxGathersScatteredPixelsInRasterOrder)
{
    InitStage();
    uint8_t *diff = Access::GrayDiff(*stage);
    uint8_t *morph = Access::DiffMorphology(*stage).data;
    // The difference is 100 everywhere, which puts the box well above the threshold of 1; the mask
    // alone decides which points come back.
    std::fill(diff, diff + kHalf, 100);
    std::fill(morph, morph + kHalf, 0);
    // Counted from the box's left edge, these are offsets 0, 7, 8, 9, 15, 16, 31, 39 and 40. They
    // include both sides of several borders between groups of eight and the one column left over
    // after five full groups.
    const int cols[] = {3, 10, 11, 12, 18, 19, 34, 42, 43};  // box columns 3 .. 43
    for (int y : {5, 7}) {
        for (int x : cols) {
            morph[y * kHW + x] = 1;
        }
    }
    // Row 6 has changed pixels only beside the box, so an off-by-one in a column bound would add a
    // point between rows 5 and 7.
    morph[6 * kHW + 2] = 1;   // just left of the box
    morph[6 * kHW + 44] = 1;  // just right of it
    md.madThreshold = 1;
    DomainList points;
    ASSERT_EQ(stage->CalcFrameDiffPointInBox({{3, 5, 43, 7, 0, 0, 0, 0}}, kHW, points), RC_OK);
    ASSERT_EQ(points.size(), 1u);
    std::vector<std::pair<int, int>> got, want;
    for (const auto &p : points[0]) {
        got.emplace_back(p.row, p.col);
    }
    for (int y : {5, 7}) {
        for (int x : cols) {
            want.emplace_back(y, x);
        }
    }
    EXPECT_EQ(got, want);
}

// The extraction rebuilds boxes from the count and bounds of each flow box's
// difference pixels: over random masks, differences and boxes (rejected zero
// boxes, boxes past the image, thresholds on both sides of the means) they
// give exactly the boxes rebuilt from the points.
TEST_F(StageTest, RebuiltBoxesFromExtentsMatchThoseFromPoints)
{
    InitStage();
    uint8_t *diff = Access::GrayDiff(*stage);
    uint8_t *morph = Access::DiffMorphology(*stage).data;
    // The fixed seed makes a failing trial repeatable; the trace names its number.
    std::mt19937 rng(23);
    for (int trial = 0; trial < 30; ++trial) {
        SCOPED_TRACE(trial);
        const unsigned density = 1 + rng() % 60;
        for (int k = 0; k < kHalf; ++k) {
            morph[k] = rng() % 100 < density ? 1 : 0;
            diff[k] = static_cast<uint8_t>(rng() % 256);
        }
        std::vector<MotionObj> boxes = {{0, 0, 0, 0, 0, 0, 0, 0}};
        for (int b = 0; b < 6; ++b) {
            // Corners run from -10 to 9 past the image size, so boxes can start outside on either
            // side, and the widths added below carry others over the edge.
            const int x0 = static_cast<int>(rng() % (kHW + 20)) - 10, y0 = static_cast<int>(rng() % (kHH + 20)) - 10;
            const int w = static_cast<int>(rng() % 80), h = static_cast<int>(rng() % 60);
            // Bounds are inclusive, so w = 0 gives a box one pixel wide, not an empty one.
            boxes.push_back({x0, y0, x0 + w, y0 + h, 0, 0, 0, 0});
        }
        md.madThreshold = static_cast<int>(rng() % 30000);
        // The border runs from -1 to 10 and the minimum count from -1 to 198, so zero and negative
        // settings are covered as well.
        const int border = static_cast<int>(rng() % 12) - 1, minPoints = static_cast<int>(rng() % 200) - 1;
        DomainList points;
        ASSERT_EQ(stage->CalcFrameDiffPointInBox(boxes, kHW, points), RC_OK);
        std::vector<QOCF::DomainExtent> extents;
        ASSERT_EQ(stage->CalcFrameDiffExtentInBox(boxes, kHW, extents), RC_OK);
        ASSERT_EQ(extents.size(), points.size());
        std::vector<MotionObj> fromPoints, fromExtents;
        ASSERT_EQ(QOCF::Utils::GenBoxFromPoints(points, kHH, kHW, border, minPoints, fromPoints), RC_OK);
        ASSERT_EQ(QOCF::Utils::GenBoxFromExtents(extents, kHH, kHW, border, minPoints, fromExtents), RC_OK);
        ASSERT_EQ(fromExtents.size(), fromPoints.size());
        for (size_t i = 0; i < fromPoints.size(); ++i) {
            // Compares all the bytes of the packed records, so every field has to agree exactly
            // and not just the bounds.
            EXPECT_EQ(std::memcmp(&fromExtents[i], &fromPoints[i], sizeof(MotionObj)), 0) << "box " << i;
            EXPECT_EQ(extents[i].count, static_cast<int32_t>(points[i].size())) << "box " << i;
        }
    }
}

// The mean is the single-precision running sum of the squares over the box
// divided by its area. A 64 x 64 box of difference 255 sums to 266342400
// exactly, but the running float sum, past 2^24 after four rows, ends at
// 266338576: a mean of 65024.07 instead of 65025, which the threshold 65025
// tells apart from an exact (or double) sum.
TEST_F(StageTest, CalcFrameDiffPointInBoxMeanIsTheRunningFloatSum)
{
    InitStage();
    uint8_t *diff = Access::GrayDiff(*stage);
    uint8_t *morph = Access::DiffMorphology(*stage).data;
    std::fill(diff, diff + kHalf, 0);
    std::fill(morph, morph + kHalf, 0);
    for (int y = 100; y < 164; ++y) {
        for (int x = 200; x < 264; ++x) {
            // Each pixel adds 255 * 255 = 65025. Four rows of 64 make 16646400, just under 2^24 =
            // 16777216; beyond that a float cannot hold every odd integer, so the sum begins to be
            // rounded in the fifth row. Adding in another order or in a wider type would change
            // the mean.
            diff[y * kHW + x] = 255;
            morph[y * kHW + x] = 1;
        }
    }
    const std::vector<MotionObj> boxes = {{200, 100, 263, 163, 0, 0, 0, 0}};
    struct Case {
        int madThreshold;
        size_t points;
    };
    for (const Case &c : {Case{65024, 4096}, Case{65025, 0}}) {
        SCOPED_TRACE(c.madThreshold);
        md.madThreshold = c.madThreshold;
        DomainList points;
        ASSERT_EQ(stage->CalcFrameDiffPointInBox(boxes, kHW, points), RC_OK);
        ASSERT_EQ(points.size(), 1u);
        EXPECT_EQ(points[0].size(), c.points);
    }
}

// ---- The per-frame driver ----

TEST_F(StageTest, BypassReportsTheFixedBox)
{
    InitStage();
    md.byPassProcess = 1;
    // Set to show that bypass leaves it alone: the flag is still true afterwards and the filler 77
    // is still in the previous image, so nothing was stored.
    md.firstFrame = true;
    std::fill(mPreFrame.begin(), mPreFrame.end(), 77);
    ASSERT_EQ(stage->Process(), RC_OK);
    ASSERT_EQ(md.motionObjList.size(), 1u);
    const MotionObj &b = md.motionObjList[0];
    EXPECT_EQ(std::vector<int>({b.xmin, b.ymin, b.xmax, b.ymax}), std::vector<int>({160, 120, 380, 360}));
    EXPECT_FLOAT_EQ(b.vx, 3.0f);
    EXPECT_FLOAT_EQ(b.vy, 4.0f);
    EXPECT_FLOAT_EQ(b.norm, 5.0f);
    EXPECT_TRUE(md.resultValid);
    EXPECT_TRUE(md.firstFrame);
    EXPECT_EQ(Access::Task(*stage), nullptr);
    EXPECT_EQ(mPreFrame[0], 77);
}

TEST_F(StageTest, FirstFrameStoresThePreviousImage)
{
    InitStage();
    // Stale results from an imagined earlier frame, which the first frame has to clear.
    md.motionObjList.push_back({});
    md.resultValid = true;
    const std::vector<uint8_t> t = Texture(1);
    FirstFrame(t);
    EXPECT_FALSE(md.resultValid);
    EXPECT_TRUE(md.motionObjList.empty());
    EXPECT_TRUE(std::equal(t.begin(), t.end(), mPreFrame.begin()));
    // The capacity now equals the stored image's size, 76800 instead of 460800, and it limits the
    // copies of later frames.
    EXPECT_EQ(md.preFrame.capacity, static_cast<uint64_t>(kHalf));
    EXPECT_EQ(md.preFrame.width, kHW);
    EXPECT_EQ(md.preFrame.strideWidth, kHW);
    EXPECT_EQ(md.preFrame.height, kHH);
    EXPECT_EQ(md.preFrame.strideHeight, kHH);
    EXPECT_EQ(std::memcmp(md.preFrame.extra, "EXTRA-8B", 8), 0);
    EXPECT_EQ(Access::Task(*stage), nullptr);
}

// Twelve objects with speeds rising from 10 to 12.4 (flow greys close
// together, so that Otsu's split leaves all of them moving): the ten fastest
// come out, fastest first, with the bounds of the changed pixels doubled and
// the flow velocity.
TEST_F(StageTest, ReportsTheTenFastestObjects)
{
    InitStage();
    const std::vector<uint8_t> t = Texture(2);
    FirstFrame(t);
    std::vector<Square> squares;
    for (int k = 0; k < 12; ++k) {
        // Speeds rise with k: square 0 moves by (10, 0), square 3 by (10, 3) or 10.44, square 4 by
        // (11, 0) and square 11 by (12, 3) or 12.37. At 144 pixels each, they lie well above the
        // minimum of 10 points.
        squares.push_back({10 + (k % 6) * 50, 30 + (k / 6) * 100, 12, 10 + k / 4, k % 4});
    }
    SecondFrame(t, squares);
    // Differs from the fixture's value of 1, so the check of preCameraState below can succeed only
    // if this frame's state was copied.
    md.cameraState = 7;
    ASSERT_EQ(stage->Process(), RC_OK);
    EXPECT_TRUE(md.resultValid);
    ASSERT_EQ(md.motionObjList.size(), 10u);
    for (size_t i = 0; i < 10; ++i) {
        // The fastest square was added last, so result 0 is square 11 and result 9 is square 2;
        // squares 0 and 1 are the two left out.
        const Square &s = squares[11 - i];
        const MotionObj &o = md.motionObjList[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(o.xmin, 2 * s.x0);
        EXPECT_EQ(o.ymin, 2 * s.y0);
        // The last inclusive pixel is doubled, not the size: square 11 covers columns 260 to 271
        // and is reported as 520 to 542. The velocity is not doubled.
        EXPECT_EQ(o.xmax, 2 * (s.x0 + s.size - 1));
        EXPECT_EQ(o.ymax, 2 * (s.y0 + s.size - 1));
        EXPECT_FLOAT_EQ(o.vx, static_cast<float>(s.vx));
        EXPECT_FLOAT_EQ(o.vy, static_cast<float>(s.vy));
        EXPECT_FLOAT_EQ(o.norm, std::sqrt(static_cast<float>(s.vx * s.vx + s.vy * s.vy)));
    }
    // The current image becomes the previous one.
    EXPECT_TRUE(std::equal(t.begin(), t.end(), mPreFrame.begin()));
    EXPECT_EQ(md.preCameraState, 7);
    EXPECT_TRUE(Access::Task(*stage)->IsFinished());
    EXPECT_EQ(Access::DiffMorphology(*stage).len, kHalf);
    EXPECT_EQ(Access::FlowMask(*stage).len, kHalf);
}

// Each changed pixel differs by 128, so the mean of the squares is exactly 16384. That threshold
// still accepts the box and 16385 rejects it.
TEST_F(StageTest, MadThresholdDecidesAtTheBoxMean)
{
    InitStage();
    const std::vector<uint8_t> t = Texture(3);
    for (int threshold : {128 * 128, 128 * 128 + 1}) {
        SCOPED_TRACE(threshold);
        md.madThreshold = threshold;
        // Run again for each threshold, so both passes start from the same stored image and a
        // cleared result.
        FirstFrame(t);
        SecondFrame(t, {{100, 100, 20, 3, 4}});
        ASSERT_EQ(stage->Process(), RC_OK);
        EXPECT_TRUE(md.resultValid);
        if (threshold == 128 * 128) {
            ASSERT_EQ(md.motionObjList.size(), 1u);
            EXPECT_FLOAT_EQ(md.motionObjList[0].norm, 5.0f);
        } else {
            // Finding no motion is a valid outcome: the frame succeeds with an empty list, and the
            // log says why the box was dropped.
            EXPECT_TRUE(md.motionObjList.empty());
            EXPECT_TRUE(LogCapture::Install().Has("too low, this is no movement in this area."));
        }
    }
}

// An L-shaped flow region whose box contains a second, faster region: the
// two rebuilt boxes overlap and merge into the first one's union, which takes
// the faster velocity; the merged-away box stops the output.
TEST_F(StageTest, OverlappingBoxesAreMerged)
{
    InitStage();
    const std::vector<uint8_t> t = Texture(4);
    FirstFrame(t);
    // Without squares this resets the images and the flow to a still scene, on which the shapes
    // are then painted.
    SecondFrame(t, {});
    auto paint = [&](int x0, int y0, int w, int h, int vx) {
        for (int y = y0; y < y0 + h; ++y) {
            for (int x = x0; x < x0 + w; ++x) {
                const int i = y * kHW + x;
                mWarp[i] = static_cast<uint8_t>(t[i] < 128 ? t[i] + 128 : t[i] - 128);
                mFlow[2 * i] = static_cast<int16_t>(vx * 16);
            }
        }
    };
    paint(100, 100, 6, 50, 4);   // the L: a vertical bar ...
    paint(100, 144, 40, 6, 4);   // ... and its foot
    // Covers columns 115 to 134 and rows 110 to 134. Nine still pixels separate it from the bar,
    // which ends at column 105, and nine from the foot, which starts at row 144, so it is a region
    // of its own.
    paint(115, 110, 20, 25, 5);  // inside the L's box, touching neither bar
    ASSERT_EQ(stage->Process(), RC_OK);
    ASSERT_EQ(md.motionObjList.size(), 1u);
    const MotionObj &o = md.motionObjList[0];
    // The L spans columns 100 to 139 and rows 100 to 149, which doubles to (200, 200)-(278, 298).
    // The inner box lies wholly within it, so merging does not enlarge the union.
    EXPECT_EQ(std::vector<int>({o.xmin, o.ymin, o.xmax, o.ymax}), std::vector<int>({200, 200, 278, 298}));
    EXPECT_FLOAT_EQ(o.vx, 5.0f);
    EXPECT_FLOAT_EQ(o.norm, 5.0f);
}

// Whichever half of a frame fails, Process has to wait for its worker before it returns, report no
// result and leave the stored image as it was.
TEST_F(StageTest, FailingFramesJoinTheWorkerAndKeepThePreviousImage)
{
    InitStage();
    const std::vector<uint8_t> t = Texture(5);
    const std::vector<uint8_t> other = Texture(6);
    struct Case {
        const char *what;
        bool identical;    // registered image equals the previous one
        bool noFlow;       // flow field all zero
        const char *fault;
        std::vector<const char *> messages;  // in this order
    };
    // The images drive the worker and the flow drives the other half, so the first three cases
    // fail one, the other and both. When both fail, the worker's failure is logged first.
    const Case cases[] = {
        {"identical images", true, false, "", {"Utils::CalcGrayHistogram error.", "pthread run failed"}},
        {"no flow", false, true, "", {"Ostu failed."}},
        {"no flow and identical images", true, true, "", {"calImgDiffTask failed!", "Ostu failed."}},
        {"first DSP call fails", false, false, "MOJDspAlgo_Process:1", {}},
        {"second DSP call fails", false, false, "MOJDspAlgo_Process:2", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FirstFrame(t);
        SecondFrame(t, {{100, 100, 20, 3, 4}});
        if (c.identical) {
            std::copy(t.begin(), t.end(), mWarp.begin());
        }
        if (c.noFlow) {
            std::fill(mFlow.begin(), mFlow.end(), 0);
        }
        // The current image is made different from the stored one, so a failing frame that
        // replaced the previous image would be caught by the comparison with t.
        std::copy(other.begin(), other.end(), mPreFrameDs.begin());
        LogCapture::Install().Clear();
        // Configured after FirstFrame, so the occurrence numbers count the DSP calls of the
        // failing frame alone.
        qomod_fault_configure(c.fault);
        EXPECT_EQ(stage->Process(), RC_Error);
        qomod_fault_configure("");
        EXPECT_FALSE(md.resultValid);
        EXPECT_TRUE(md.motionObjList.empty());
        ASSERT_NE(Access::Task(*stage), nullptr);
        // Checked right after Process returns: a worker still running would go on using buffers
        // that the next case overwrites.
        EXPECT_TRUE(Access::Task(*stage)->IsFinished()) << "the worker outlived the frame";
        EXPECT_TRUE(std::equal(t.begin(), t.end(), mPreFrame.begin())) << "previous image replaced";
        // Find returns -1 for an absent message, so demanding an index greater than last rejects
        // absent messages as well as those out of order.
        int last = -1;
        for (const char *m : c.messages) {
            int at = LogCapture::Install().Find(m);
            EXPECT_GT(at, last) << m;
            last = at;
        }
        if (c.fault[0] != '\0') {
            EXPECT_TRUE(LogCapture::Install().Has("function failedfailed, ret = "));
        }
    }
}

TEST_F(StageTest, RejectsGridsThatDoNotFitTheBuffers)
{
    InitStage();
    const std::vector<uint8_t> t = Texture(7);
    struct Case {
        const char *what;
        void (*edit)(MetaData &);
    };
    // Each edit breaks one size relation: the flow must have the images' dimensions, its stride
    // must not be below its width, and the registered image may have at most 76800 bytes.
    const Case cases[] = {
        {"flow grid narrower than the images", [](MetaData &m) { m.of.width = kHW - 2; }},
        {"flow grid taller than the images", [](MetaData &m) { m.of.height = kHH + 1; }},
        {"flow stride below its width", [](MetaData &m) { m.of.stride = kHW - 1; }},
        {"registered image larger than the difference buffer", [](MetaData &m) { m.warpImg.size = kHalf + 1; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FirstFrame(t);
        SecondFrame(t, {{100, 100, 20, 3, 4}});
        // Applied after SecondFrame, which would otherwise overwrite the changed image size.
        c.edit(md);
        EXPECT_EQ(stage->Process(), RC_Error);
        EXPECT_FALSE(md.resultValid);
        // SecondFrame restores the image sizes but not the flow descriptor, so that is put back
        // here for the next case.
        md.of = {mFlow.data(), nullptr, kHH, kHW, kHW};
    }
}

// The second frame's image is copied under the capacity the first frame set.
TEST_F(StageTest, LargerImageThanTheStoredOneFailsTheCopy)
{
    InitStage();
    const std::vector<uint8_t> t = Texture(8);
    std::copy(t.begin(), t.end(), mPreFrameDs.begin());
    // The first frame stores 76700 bytes, and this size becomes the previous image's capacity,
    // even though the vector behind it is larger.
    md.preFrameDs.size = kHalf - 100;
    md.firstFrame = true;
    ASSERT_EQ(stage->Process(), RC_OK);
    SecondFrame(t, {{100, 100, 20, 3, 4}});
    md.preFrameDs.size = kHalf;
    // 76800 bytes do not fit the capacity of 76700, so the final copy fails. The result is still
    // marked valid, so the return code and resultValid have to be read separately.
    EXPECT_EQ(stage->Process(), RC_Error);
    EXPECT_TRUE(LogCapture::Install().Has("memcpy_s failed"));
    EXPECT_TRUE(md.resultValid);
}

TEST_F(StageTest, DepthMessage)
{
    InitStage();
    const std::vector<uint8_t> t = Texture(9);
    struct Case {
        int depthFlag;
        float zoom;
        bool logged;
    };
    // Either condition is enough by itself: a zoom of 6 logs the message with the flag at 1, and a
    // flag of 0 logs it at zoom 1. A flag of 1 at zoom 5 stays silent.
    for (const Case &c : {Case{1, 6.0f, true}, Case{1, 5.0f, false}, Case{0, 1.0f, true}}) {
        SCOPED_TRACE(c.zoom);
        FirstFrame(t);
        SecondFrame(t, {{100, 100, 20, 3, 4}});
        mDepth.depthFlag = c.depthFlag;
        md.zoomRatio = c.zoom;
        // Cleared after the first frame, so only the messages of the second one count.
        LogCapture::Install().Clear();
        ASSERT_EQ(stage->Process(), RC_OK);
        EXPECT_EQ(LogCapture::Install().Has("Depth data valid"), c.logged);
    }
}

TEST_F(StageTest, DrawBoxDumpOutlinesTheFlowBoxes)
{
    InitStage();
    const std::vector<uint8_t> t = Texture(10);
    FirstFrame(t);
    SecondFrame(t, {{100, 60, 20, 3, 4}});
    md.enableDumpDrawBox = 1;
    // The stage draws into the caller's frame in place, so a copy is needed to tell which pixels
    // changed.
    const std::vector<uint8_t> before = mFrame;
    ASSERT_EQ(stage->Process(), RC_OK);
    // Outline of (100, 60)-(119, 79) at twice the size, on the luma plane.
    EXPECT_NE(mFrame[120 * kW + 210], before[120 * kW + 210]);   // top edge
    // Columns 100 to 119 and rows 60 to 79 double to 200 to 238 and 120 to 158, so column 200 is
    // the left edge and row 150 lies between top and bottom.
    EXPECT_NE(mFrame[150 * kW + 200], before[150 * kW + 200]);   // left edge
    // Column 220 and row 140 lie well inside the box, so an unchanged value shows that it is
    // outlined and not filled.
    EXPECT_EQ(mFrame[140 * kW + 220], before[140 * kW + 220]);   // inside
    EXPECT_EQ(mFrame[10 * kW + 10], before[10 * kW + 10]);       // far away
}

} // namespace
