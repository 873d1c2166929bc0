/*
 * Drives CMotionObjDetAlgo through its life cycle with fake stages and checks the order of stage
 * calls, the metadata, the caller's output and the log lines. Each test scripts failures or
 * results in fake::Ctl(), runs Init, Process, Reset, ResetState or Deinit, then compares what was
 * recorded. The fixture clears that shared record before each test and destroys the object
 * afterwards, so no stage may survive into the next one. Settings have to be in place before Init,
 * while per-frame results and failures can be set after it.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "algo/AlgoSessionOption.h"
#include "algo/FakeStages.h"
#include "algo/LogCapture.h"
#include "algo/MotionObjDetAlgo.h"
#include "dsp/Nyx.h"
#include "dsp/NyxSession.h"
#include "qomod_platform/fault.h"

namespace {

using QOCF::CMotionObjDetAlgo;
using Calls = std::vector<std::string>;

// Makes a record whose four corners all differ, so a swapped field shows up: x = 10 gives the box
// (10, 11) to (12, 13), 2 wide and 2 high. The reserved word is 0 so that copying it would
// overwrite the 0xA5 sentinel in the output visibly.
MotionObj Obj(int32_t x, float norm)
{
    MotionObj o{};
    o.xmin = x;
    o.ymin = x + 1;
    o.xmax = x + 2;
    o.ymax = x + 3;
    o.vx = norm / 2;
    o.vy = -norm / 2;
    o.norm = norm;
    o.reserved = 0;
    return o;
}

// A frame record and a process record around it, with a sentinel output.
struct Frame {
    // The buffer holds stride * height * 3 / 2 bytes, a full-size plane plus half as much again:
    // 640 x 480 gives 460800. The records below point into this same object, so a copied Frame
    // would still refer to the members of the one it was copied from.
    std::vector<uint8_t> pixels;
    MotionObjDetImage img{};
    int16_t flowData[2] = {};
    int confidence = 0;
    MotionObjDetFlow of{};
    int depthData = 0;
    MotionObjDetDepth depth{};
    MotionObjDetAlgoProcessParam param{};

    // The default camera state of 1 makes a busy frame that runs the stages; tests pass 0 to get
    // an idle one.
    explicit Frame(int32_t width = 640, int32_t height = 480, int32_t stride = 640, int32_t cameraState = 1)
        : pixels(static_cast<size_t>(stride) * height * 3 / 2, 0x80)
    {
        img.data = pixels.data();
        img.width = width;
        img.height = height;
        img.strideWidth = stride;
        img.strideHeight = height;
        of.flow = flowData;
        of.confidence = &confidence;
        depth.alignedDepthData = &depthData;
        param.input.img = &img;
        param.input.of = &of;
        param.depth = &depth;
        param.cameraState = cameraState;
        param.zoomRatio = 2.5f;
        FillSentinel();
    }
    void FillSentinel() { std::memset(&param.output, 0xA5, sizeof(param.output)); }
    // Compares every byte of the output, padding included, so even a write of zeros to one field
    // is noticed.
    bool OutputUntouched() const
    {
        const auto *p = reinterpret_cast<const uint8_t *>(&param.output);
        for (size_t i = 0; i < sizeof(param.output); ++i) {
            if (p[i] != 0xA5) {
                return false;
            }
        }
        return true;
    }
};

class FrameTest : public testing::Test {
protected:
    void SetUp() override
    {
        fake::Ctl().Clear();
        qomod_fault_configure("");
        option = QOCF::MakeDefaultSessionOption();
        // A path that differs from the default option lets the session test see that the option
        // really reaches the session.
        option.dspStubPath = "/nonexistent/stub.so";
    }
    void TearDown() override
    {
        // The object owns its stages, and fixture members are destroyed only after TearDown.
        // Without this reset the count below would still include the stages of a live object.
        algo.reset();
        qomod_fault_configure("");
        EXPECT_EQ(fake::Ctl().liveStages, 0) << "a stage outlived its algorithm object";
    }

    // Drops the object of the previous case before clearing the record.
    void Fresh()
    {
        // Destroying a stage decrements liveStages. If the record were cleared first, the count
        // would go to 0 and then to -3 when the three old stages died, and the check in TearDown
        // would fail.
        algo.reset();
        fake::Ctl().Clear();
    }

    // A new object, initialised with the fake stages; the calls so far are forgotten.
    void MakeInitialised()
    {
        // Init reads the scripted configuration here, so a test must fill Ctl().config before this
        // call. Scripted results for Process, Reset or DeInit can wait until afterwards.
        algo = std::make_unique<CMotionObjDetAlgo>(option, fake::Factory());
        ASSERT_EQ(algo->Init(&initParam), RC_OK);
        // Only the call list is emptied. The recorded configuration paths, the scripted results
        // and the live stage count stay, and tests rely on the path still being there.
        fake::Ctl().calls.clear();
    }

    // The result list that the ModProcess double leaves for each frame.
    void ProcessLeaves(std::vector<MotionObj> list, bool valid = true)
    {
        // The list is captured by value, so the same records are put back on every frame until the
        // hook is replaced. The double runs the hook only when its scripted Process result is
        // RC_OK, so a failing ModProcess leaves the metadata alone.
        fake::Ctl().onProcess = [list, valid](QOCF::MetaData *md) {
            md->motionObjList = list;
            md->resultValid = valid;
        };
    }

    QOCF::AlgoSessionOption option;
    uint8_t allocator[32] = {1, 2, 3};
    MotionObjDetAlgoInitParam initParam{"/etc/test/ModConfig.xml", allocator, {}};
    std::unique_ptr<CMotionObjDetAlgo> algo;
};

TEST_F(FrameTest, NewObjectStartsWithTheDocumentedMetadata)
{
    CMotionObjDetAlgo a(option, fake::Factory());
    const QOCF::MetaData &md = a.GetMetaData();
    EXPECT_FLOAT_EQ(md.zoomRatio, 1.0f);
    EXPECT_TRUE(md.firstFrame);
    EXPECT_FALSE(md.resultValid);
    // The minimum starts above the maximum on both axes, so the region is empty until something
    // sets it.
    EXPECT_EQ(md.commonRegionXMin, 640);
    EXPECT_EQ(md.commonRegionYMin, 480);
    EXPECT_EQ(md.commonRegionXMax, 0);
    EXPECT_EQ(md.commonRegionYMax, 0);
    EXPECT_EQ(md.preFrame.data, nullptr);
    EXPECT_TRUE(a.GetAlgoList().empty());
    EXPECT_EQ(a.GetIdleFrameCount(), 0);
}

TEST_F(FrameTest, InitReadsTheConfigCopiesEverySettingAndInitsStagesInOrder)
{
    // Each setting has its own value, so two settings swapped during the copy are caught as well
    // as one that is missed.
    fake::Ctl().config = fake::DistinctConfig();
    LogCapture log;
    MakeInitialised();
    EXPECT_EQ(fake::Ctl().configPaths, Calls{"/etc/test/ModConfig.xml"});
    EXPECT_TRUE(log.Has("] Mod config param: byPassRegis : 101, byPassOf : 102, saveDrawDump : 106, minBoxBorder : 117."))
        << log.Text();

    const QOCF::MetaData &md = algo->GetMetaData();
    const QOCF::ModConfig &c = fake::Ctl().config;
    // This array and the expected one must list the settings in the same order, since a mismatch
    // is reported by index only. Index 16, for example, is minBoxBorder with the value 117.
    const int32_t copied[] = {md.byPassRegis, md.byPassOf, md.byPassProcess, md.enableDumpDrawOrb,
                              md.enableDumpDrawBox, md.enableSaveDrawDump, md.enableSaveWarpDump, md.enableSaveDiff,
                              md.enableSaveDiffMask, md.enableSaveDiffMorpho, md.enableSaveOfPgm, md.enableSaveOfGray,
                              md.enableSaveOfMask, md.enableSaveOfInput, md.ofHeight, md.ofWidth, md.minBoxBorder,
                              md.minDiffPointInBox, md.madThreshold};
    const int32_t expected[] = {c.byPassRegis, c.byPassOf, c.byPassProcess, c.enableDumpDrawOrb,
                                c.enableDumpDrawBox, c.enableSaveDrawDump, c.enableSaveWarpDump, c.enableSaveDiff,
                                c.enableSaveDiffMask, c.enableSaveDiffMorpho, c.enableSaveOfPgm, c.enableSaveOfGray,
                                c.enableSaveOfMask, c.enableSaveOfInput, c.ofHeight, c.ofWidth, c.minBoxBorder,
                                c.minDiffPointInBox, c.madThreshold};
    for (size_t i = 0; i < sizeof(expected) / sizeof(expected[0]); ++i) {
        EXPECT_EQ(copied[i], expected[i]) << "setting " << i;
    }
    EXPECT_EQ(md.dspLibSkel, "/skel/dir;/other");

    EXPECT_NE(md.preFrame.data, nullptr);
    // 460800 is 640 * 480 * 3 / 2, while the two buffers checked next hold 640 * 480 = 307200
    // bytes each.
    EXPECT_EQ(md.preFrame.capacity, 460800u);
    EXPECT_NE(md.preFrameDs.data, nullptr);
    EXPECT_EQ(md.preFrameDs.capacity, 307200u);
    EXPECT_NE(md.warpImg.data, nullptr);
    EXPECT_EQ(md.warpImg.capacity, 307200u);
    ASSERT_EQ(algo->GetAlgoList().size(), 3u);
    for (const auto &stage : algo->GetAlgoList()) {
        // The downcast holds because fake::Factory() creates nothing but FakeStage objects. All
        // stages must share the algorithm's own metadata object, as that is how results pass from
        // one to the next.
        EXPECT_EQ(static_cast<fake::FakeStage *>(stage.get())->GetMetaData(), &md);
    }
    EXPECT_TRUE(algo->IsSessionBuilt());
}

TEST_F(FrameTest, InitStartsTheStagesInOrder)
{
    // Built by hand because MakeInitialised() clears the call list, and with it the Init calls
    // this test looks for.
    CMotionObjDetAlgo a(option, fake::Factory());
    ASSERT_EQ(a.Init(&initParam), RC_OK);
    EXPECT_EQ(fake::Ctl().calls, (Calls{"ModRegis.Init", "ModOf.Init", "ModProcess.Init"}));
    a.Deinit();
}

TEST_F(FrameTest, FailingStageInitRollsBackTheEarlierOnesInReverse)
{
    // The stage that failed is not deinitialised itself, only those that had started before it.
    // When ModProcess fails, ModOf is undone first and then ModRegis.
    struct {
        const char *failing;
        Calls expected;
    } cases[] = {
        {"ModRegis.Init", {"ModRegis.Init"}},
        {"ModOf.Init", {"ModRegis.Init", "ModOf.Init", "ModRegis.DeInit"}},
        {"ModProcess.Init", {"ModRegis.Init", "ModOf.Init", "ModProcess.Init", "ModOf.DeInit", "ModRegis.DeInit"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.failing);
        fake::Ctl().Clear();
        fake::Ctl().results[c.failing] = RC_NullPointer;
        fake::Ctl().results["ModRegis.DeInit"] = RC_Error;  // a failing rollback goes on
        LogCapture log;
        CMotionObjDetAlgo a(option, fake::Factory());
        // The stage reported RC_NullPointer, but Init answers with RC_Error: the stage's own code
        // does not reach the caller.
        EXPECT_EQ(a.Init(&initParam), RC_Error);
        EXPECT_EQ(fake::Ctl().calls, c.expected);
        EXPECT_EQ(a.GetAlgoList().size(), 3u);  // the list stays filled
        EXPECT_EQ(a.GetMetaData().preFrame.data, nullptr);
        EXPECT_TRUE(log.Has("] Init failed."));
        EXPECT_TRUE(log.Has("] InitAlgo failed"));
    }
}

TEST_F(FrameTest, StageThatCannotBeCreatedFailsInitBeforeAnyStageStarts)
{
    const char *messages[] = {"CreateAlgoList create ModRegis ptr failed.", "CreateAlgoList create ModOf ptr failed.",
                              "CreateAlgoList create ModProcess ptr failed."};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        fake::Ctl().Clear();
        // Makes the factory return a null pointer for this stage only, with 0 for ModRegis, 1 for
        // ModOf and 2 for ModProcess.
        fake::Ctl().cannotCreate[i] = true;
        LogCapture log;
        CMotionObjDetAlgo a(option, fake::Factory());
        EXPECT_EQ(a.Init(&initParam), RC_Error);
        EXPECT_TRUE(fake::Ctl().calls.empty());
        EXPECT_TRUE(a.GetAlgoList().empty());
        // Checked while the algorithm object is still alive, so a stage made before the failing
        // one must already have been dropped, not merely left for the destructor.
        EXPECT_EQ(fake::Ctl().liveStages, 0);
        EXPECT_TRUE(log.Has(std::string("] ") + messages[i])) << log.Text();
        EXPECT_TRUE(log.Has("] CreateAlgoList error."));
    }
}

TEST_F(FrameTest, UnreadableConfigFailsInitWithoutStages)
{
    // The fake reader still records the path but leaves the settings unwritten when it returns
    // this code.
    fake::Ctl().configResult = RC_Error;
    LogCapture log;
    CMotionObjDetAlgo a(option, fake::Factory());
    EXPECT_EQ(a.Init(&initParam), RC_Error);
    EXPECT_TRUE(a.GetAlgoList().empty());
    EXPECT_TRUE(log.Has("E/Vex.QoMod.CMotionObjDetAlgo("));
    EXPECT_TRUE(log.Has("] load xml error!"));
}

// Buffers are allocated after the stages have started, so a failure here has to undo all three
// stages as well as the buffers already obtained. The cases fail each of the three buffers in
// turn.
TEST_F(FrameTest, FailedFrameBufferAllocationDeinitsAllStagesAndFreesTheOthers)
{
    struct {
        const char *fault;
        const char *message;
    } cases[] = {
        {"malloc.preFrame:1", "] mMetaData.preFrame.data  malloc failed."},
        {"malloc.preFrameDs:1", "] mMetaData.preFrameDs  malloc failed."},
        {"malloc.warpImg:1", "] metaData->curCmnRgn malloc failed."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fault);
        fake::Ctl().Clear();
        qomod_fault_configure(c.fault);
        LogCapture log;
        CMotionObjDetAlgo a(option, fake::Factory());
        EXPECT_EQ(a.Init(&initParam), RC_Error);
        // The filter leaves out the Init calls, which are still in the list. Here the stages are
        // deinitialised from first to last, unlike the reverse order used when a stage's Init
        // fails.
        EXPECT_EQ(fake::Ctl().Calls(".DeInit"), (Calls{"ModRegis.DeInit", "ModOf.DeInit", "ModProcess.DeInit"}));
        const QOCF::MetaData &md = a.GetMetaData();
        // All three pointers must be null whichever allocation failed, so a buffer obtained
        // earlier may not stay behind in the metadata.
        EXPECT_EQ(md.preFrame.data, nullptr);
        EXPECT_EQ(md.preFrameDs.data, nullptr);
        EXPECT_EQ(md.warpImg.data, nullptr);
        EXPECT_TRUE(log.Has(c.message)) << log.Text();
        EXPECT_TRUE(log.Has("] MallocBuff failed."));
        qomod_fault_configure("");
    }
}

TEST_F(FrameTest, SessionIsBuiltOncePerObjectAndReleasedWithIt)
{
    // Holding the session outside the block lets the test ask for its state after the algorithm
    // object is gone.
    auto session = Nyx::GetSession();
    {
        CMotionObjDetAlgo a(option, fake::Factory());
        // The constructor alone builds nothing; the session comes up during Init.
        EXPECT_FALSE(a.IsSessionBuilt());
        ASSERT_EQ(a.Init(&initParam), RC_OK);
        EXPECT_TRUE(session->IsRunning());
        EXPECT_EQ(session->GetName(), "QoMod");
        EXPECT_EQ(session->GetDspStubPath(), "/nonexistent/stub.so");
        EXPECT_EQ(session->GetWorkerCount(), 4);
        a.Deinit();
    }
    // By now both Deinit and the destructor have run, so this check does not settle which of the
    // two stops the session.
    EXPECT_FALSE(session->IsRunning());

    qomod_fault_configure("Nyx::InitRuntime:1");
    // The first object's Init recorded a path. It has to go, or the check that the second Init
    // never reached the configuration reader would fail.
    fake::Ctl().configPaths.clear();
    LogCapture log;
    CMotionObjDetAlgo b(option, fake::Factory());
    EXPECT_EQ(b.Init(&initParam), RC_Error);
    EXPECT_FALSE(b.IsSessionBuilt());
    EXPECT_TRUE(fake::Ctl().configPaths.empty());  // stopped before the configuration
    EXPECT_TRUE(log.Has("]  Nyx::InitRuntime failed! ret =-1"));
    EXPECT_TRUE(log.Has("] Session Build failed!"));
    EXPECT_TRUE(log.Has("] SetUp Failed"));
    EXPECT_TRUE(log.Has("] CBaseAlgo::Init failed"));
    EXPECT_FALSE(session->IsRunning());
}

TEST_F(FrameTest, DefaultSessionOptionsAreTheLibrarysOwn)
{
    // A new option is made because the fixture has already replaced the stub path in its own copy.
    QOCF::AlgoSessionOption o = QOCF::MakeDefaultSessionOption();
    EXPECT_EQ(o.name, "QoMod");
    EXPECT_EQ(o.setting0, 0);
    EXPECT_EQ(o.setting1, 7);
    EXPECT_EQ(o.setting2, 4);
    EXPECT_EQ(o.setting3, 2);
    EXPECT_TRUE(o.secondName.empty());
    EXPECT_TRUE(o.secondFlag0);
    EXPECT_FALSE(o.secondFlag1);
    EXPECT_FALSE(o.runInline);
    EXPECT_EQ(o.dspStubPath, Nyx::DspStubPathSetting());
}

TEST_F(FrameTest, FrameCopiesTheCallersInputAndRunsTheStagesInOrder)
{
    MakeInitialised();
    Frame f;
    // Differs from the Frame default of 1, so the check below proves that this frame's value
    // arrived.
    f.param.cameraState = 2;
    QOCF::MetaData *seen = nullptr;
    MotionObjDetImage *seenImg = nullptr;
    // Records the pointers while the last stage is running. This shows that the stage works on the
    // algorithm's own metadata and sees the caller's image record itself, not a copy of it.
    fake::Ctl().onProcess = [&](QOCF::MetaData *md) {
        seen = md;
        seenImg = md->img;
    };
    ASSERT_EQ(algo->Process(&f.param), RC_OK);
    EXPECT_EQ(fake::Ctl().calls, (Calls{"ModRegis.Process", "ModOf.Process", "ModProcess.Process"}));
    const QOCF::MetaData &md = algo->GetMetaData();
    EXPECT_EQ(seen, &md);
    EXPECT_EQ(seenImg, &f.img);
    EXPECT_EQ(md.inputOf, &f.of);
    EXPECT_EQ(md.depth, &f.depth);
    EXPECT_EQ(md.cameraState, 2);
    EXPECT_FLOAT_EQ(md.zoomRatio, 2.5f);
}

TEST_F(FrameTest, FailingStageEndsTheFrameWithoutWritingTheOutput)
{
    // Stages after the failing one must not run, so each expected list ends with the call that
    // failed.
    struct {
        const char *failing;
        Calls expected;
    } cases[] = {
        {"ModRegis.Process", {"ModRegis.Process"}},
        {"ModOf.Process", {"ModRegis.Process", "ModOf.Process"}},
        {"ModProcess.Process", {"ModRegis.Process", "ModOf.Process", "ModProcess.Process"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.failing);
        Fresh();
        MakeInitialised();
        // Offers a valid, non-empty result, so that writing the output despite a ModRegis or ModOf
        // failure would have something to show. When ModProcess itself fails, the hook is not run.
        ProcessLeaves({Obj(1, 3.0f)});
        // Set after MakeInitialised() because Fresh() wiped the earlier script. Assigning it
        // before Fresh() would lose it.
        fake::Ctl().results[c.failing] = RC_Error;
        LogCapture log;
        Frame f;
        EXPECT_EQ(algo->Process(&f.param), RC_Error);
        EXPECT_EQ(fake::Ctl().calls, c.expected);
        EXPECT_TRUE(f.OutputUntouched());
        EXPECT_TRUE(log.Has("] Process failed."));
        EXPECT_TRUE(log.Has("] Process Algo failed"));
    }
}

TEST_F(FrameTest, IdleFramesSkipTheStagesAndResetThemOnTheThirtieth)
{
    MakeInitialised();
    ProcessLeaves({Obj(1, 3.0f)});
    Frame busy;
    ASSERT_EQ(algo->Process(&busy.param), RC_OK);
    // Confirms that a result is present, otherwise the later checks that idle frames empty the
    // list would prove nothing.
    ASSERT_EQ(busy.param.output.objNum, 1);
    fake::Ctl().calls.clear();

    Frame idle(640, 480, 640, 0);
    for (int i = 1; i <= 29; ++i) {
        // Filled again each time, because zeros left by the previous idle frame would otherwise
        // pass for a fresh write.
        idle.FillSentinel();
        ASSERT_EQ(algo->Process(&idle.param), RC_OK);
        EXPECT_EQ(idle.param.output.valid, 0);
        EXPECT_EQ(idle.param.output.objNum, 0);
        EXPECT_EQ(algo->GetIdleFrameCount(), i);
    }
    // An idle frame must still answer the caller with an empty, invalid result, yet none of the 29
    // reaches a stage.
    EXPECT_TRUE(fake::Ctl().calls.empty());
    EXPECT_TRUE(algo->GetMetaData().motionObjList.empty());
    EXPECT_FALSE(algo->GetMetaData().resultValid);

    // The fake stages never change this flag and it starts out true, so it is lowered by hand to
    // make the reset visible.
    algo->GetMetaData().firstFrame = false;
    ASSERT_EQ(algo->Process(&idle.param), RC_OK);  // the 30th
    EXPECT_EQ(fake::Ctl().calls, (Calls{"ModRegis.ResetState", "ModOf.ResetState", "ModProcess.ResetState"}));
    // Reaching 30 starts the count over, so the next reset needs another thirty idle frames in a
    // row.
    EXPECT_EQ(algo->GetIdleFrameCount(), 0);
    EXPECT_TRUE(algo->GetMetaData().firstFrame);

    // A frame with a camera state restarts the count.
    for (int i = 0; i < 10; ++i) {
        algo->Process(&idle.param);
    }
    // Ten idle frames came before this busy one and 29 follow. If the count were carried on, the
    // 20th of those would make 30 and cause a ResetState call.
    algo->Process(&busy.param);
    EXPECT_EQ(algo->GetIdleFrameCount(), 0);
    // Removes the Process calls of the busy frame, so that an empty list at the end means no reset
    // took place.
    fake::Ctl().calls.clear();
    for (int i = 0; i < 29; ++i) {
        algo->Process(&idle.param);
    }
    EXPECT_TRUE(fake::Ctl().calls.empty());
}

TEST_F(FrameTest, OutputCopyRules)
{
    // Speeds fall from 20 by 1 per record, so even the twelfth has norm 9 and none ends the copy
    // by accident.
    auto many = [](int n) {
        std::vector<MotionObj> list;
        for (int i = 0; i < n; ++i) {
            list.push_back(Obj(10 * i, 20.0f - i));
        }
        return list;
    };
    std::vector<MotionObj> zeroThird = many(6);
    // Copying stops at the first record without speed and does not skip over it: records four to
    // six have norms 17, 16 and 15, yet objNum is 2.
    zeroThird[2].norm = 0.0f;
    std::vector<MotionObj> subnormalFirst = many(3);
    subnormalFirst[0].norm = FLT_MIN / 4;  // below the smallest normal float
    std::vector<MotionObj> negativeSpeed = many(2);
    negativeSpeed[1].norm = -2.0f;  // the magnitude counts
    std::vector<MotionObj> smallestNormal = many(2);
    // FLT_MIN itself still counts as moving, so together with the subnormal case this fixes the
    // limit from both sides.
    smallestNormal[1].norm = FLT_MIN;

    // The valid flag and the count are separate: an empty list, or one that stops at its first
    // record, still gives valid 1 with objNum 0. An invalid result gives 0 for both, whatever the
    // list holds, and twelve records are cut to ten.
    struct {
        const char *what;
        std::vector<MotionObj> list;
        bool valid;
        int32_t objNum;
        uint8_t outValid;
    } cases[] = {
        {"twelve records", many(12), true, 10, 1},
        {"norm 0 third", zeroThird, true, 2, 1},
        {"subnormal first", subnormalFirst, true, 0, 1},
        {"negative norm", negativeSpeed, true, 2, 1},
        {"smallest normal norm", smallestNormal, true, 2, 1},
        {"result not valid", many(4), false, 0, 0},
        {"valid and empty", {}, true, 0, 1},
    };
    // One object serves all the cases, so each frame must also replace the list and flag that the
    // previous case left in the metadata.
    MakeInitialised();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ProcessLeaves(c.list, c.valid);
        Frame f;
        ASSERT_EQ(algo->Process(&f.param), RC_OK);
        EXPECT_EQ(f.param.output.objNum, c.objNum);
        EXPECT_EQ(f.param.output.valid, c.outValid);
        for (int32_t i = 0; i < c.objNum; ++i) {
            const MotionObj &o = f.param.output.obj[i];
            EXPECT_EQ(o.xmin, c.list[i].xmin);
            EXPECT_EQ(o.ymin, c.list[i].ymin);
            EXPECT_EQ(o.xmax, c.list[i].xmax);
            EXPECT_EQ(o.ymax, c.list[i].ymax);
            // Floats are compared exactly because the values are copied, not computed again.
            EXPECT_EQ(o.vx, c.list[i].vx);
            EXPECT_EQ(o.vy, c.list[i].vy);
            EXPECT_EQ(o.norm, c.list[i].norm);
            EXPECT_EQ(o.reserved, 0xA5A5A5A5u) << "the reserved word is not copied";
        }
        // Entries past objNum keep what the caller had there.
        const auto *rest = reinterpret_cast<const uint8_t *>(&f.param.output.obj[c.objNum]);
        // Spans the whole tail of the array. With objNum 2 it starts at the third entry, so a
        // record written beyond the reported count is caught even though objNum hides it.
        const size_t restBytes = sizeof(MotionObj) * (MOTION_OBJ_MAX_NUM - c.objNum);
        EXPECT_EQ(std::vector<uint8_t>(rest, rest + restBytes), std::vector<uint8_t>(restBytes, 0xA5));
    }
}

TEST_F(FrameTest, ResetGoesThroughEveryStageEvenWhenOneFails)
{
    MakeInitialised();
    ProcessLeaves({Obj(1, 3.0f), Obj(2, 2.0f)});
    Frame f;
    ASSERT_EQ(algo->Process(&f.param), RC_OK);
    // These values differ from those of a new object, where the region starts at 640 and 0 and
    // firstFrame is true. That way the checks below can tell a field that Reset restores from one
    // it leaves alone.
    algo->GetMetaData().firstFrame = false;
    algo->GetMetaData().commonRegionXMin = 12;
    algo->GetMetaData().commonRegionYMax = 400;
    algo->GetMetaData().preCameraState = 2;
    fake::Ctl().calls.clear();
    // Two stages fail with different codes. Reset still visits the third and returns RC_OK, so the
    // log is the only place where these failures appear.
    fake::Ctl().results["ModRegis.Reset"] = RC_Error;
    fake::Ctl().results["ModOf.Reset"] = RC_NullPointer;

    LogCapture log;
    EXPECT_EQ(algo->Reset(), RC_OK);
    EXPECT_EQ(fake::Ctl().calls, (Calls{"ModRegis.Reset", "ModOf.Reset", "ModProcess.Reset"}));
    EXPECT_TRUE(log.Has("[ResetAlgo    , "));
    EXPECT_TRUE(log.Has("] ModRegis Reset failed."));
    EXPECT_TRUE(log.Has("] ModOf Reset failed."));
    EXPECT_FALSE(log.Has("ModProcess Reset failed."));
    const QOCF::MetaData &md = algo->GetMetaData();
    EXPECT_TRUE(md.firstFrame);
    EXPECT_FALSE(md.resultValid);
    EXPECT_EQ(md.motionObjList.size(), 2u);  // kept until the next frame
    // The frame leaves the region and the last camera state to the stages.
    EXPECT_EQ(md.commonRegionXMin, 12);
    EXPECT_EQ(md.commonRegionYMax, 400);
    EXPECT_EQ(md.preCameraState, 2);
}

TEST_F(FrameTest, ResetStateGoesThroughEveryStageAndEmptiesTheList)
{
    MakeInitialised();
    ProcessLeaves({Obj(1, 3.0f)});
    Frame idle(640, 480, 640, 0);
    // The busy frame that follows ends this run of five, and three more idle frames come after it.
    // The count is therefore 3 when ResetState is called, not 8.
    for (int i = 0; i < 5; ++i) {
        algo->Process(&idle.param);
    }
    Frame f;
    ASSERT_EQ(algo->Process(&f.param), RC_OK);
    for (int i = 0; i < 3; ++i) {
        algo->Process(&idle.param);
    }
    // The idle frames have just emptied the list and cleared the flag, so both are set by hand to
    // give ResetState something to clear.
    algo->GetMetaData().motionObjList = {Obj(1, 3.0f)};
    algo->GetMetaData().resultValid = true;
    fake::Ctl().calls.clear();
    fake::Ctl().results["ModOf.ResetState"] = RC_Error;

    LogCapture log;
    EXPECT_EQ(algo->ResetState(), RC_OK);
    EXPECT_EQ(fake::Ctl().calls, (Calls{"ModRegis.ResetState", "ModOf.ResetState", "ModProcess.ResetState"}));
    EXPECT_TRUE(log.Has("[ResetAlgoStat, "));
    EXPECT_TRUE(log.Has("] ModOf ResetState failed."));
    EXPECT_TRUE(algo->GetMetaData().motionObjList.empty());
    EXPECT_TRUE(algo->GetMetaData().firstFrame);
    EXPECT_FALSE(algo->GetMetaData().resultValid);
    // A direct ResetState call leaves the idle count as it was; it goes back to 0 on the thirtieth
    // idle frame or on a busy one.
    EXPECT_EQ(algo->GetIdleFrameCount(), 3);
}

TEST_F(FrameTest, DeinitGoesThroughEveryStageAndReturnsTheLastFailure)
{
    // A later success does not hide an earlier failure, as the second case shows, while a later
    // failure replaces it: RC_NullPointer followed by RC_InvalidArgument returns the latter.
    struct {
        std::map<std::string, KRetCode> failures;
        KRetCode expected;
    } cases[] = {
        {{}, RC_OK},
        {{{"ModRegis.DeInit", RC_NullPointer}}, RC_NullPointer},
        {{{"ModRegis.DeInit", RC_NullPointer}, {"ModProcess.DeInit", RC_InvalidArgument}}, RC_InvalidArgument},
    };
    for (const auto &c : cases) {
        Fresh();
        MakeInitialised();
        // Replaces the whole script after Init has succeeded, so only the DeInit calls can fail.
        fake::Ctl().results = c.failures;
        LogCapture log;
        EXPECT_EQ(algo->Deinit(), c.expected);
        EXPECT_EQ(fake::Ctl().calls, (Calls{"ModRegis.DeInit", "ModOf.DeInit", "ModProcess.DeInit"}));
        const QOCF::MetaData &md = algo->GetMetaData();
        // The buffers are released even when a stage reports a failure.
        EXPECT_EQ(md.preFrame.data, nullptr);
        EXPECT_EQ(md.preFrameDs.data, nullptr);
        EXPECT_EQ(md.warpImg.data, nullptr);
        EXPECT_EQ(log.Has("] DeinitAlgo Algo failed"), c.expected != RC_OK);
        EXPECT_EQ(log.Has("[DeinitAlgo   , "), c.expected != RC_OK);
        for (const auto &f : c.failures) {
            // Cuts the key at the dot, so "ModRegis.DeInit" gives the name "ModRegis" that the log
            // line carries.
            std::string name = f.first.substr(0, f.first.find('.'));
            EXPECT_TRUE(log.Has("] " + name + " DeInit failed.")) << name;
        }
    }
}

TEST_F(FrameTest, DrawDumpMarksTheCommonRegionAndTheBoxesAndSavesTheFrame)
{
    // A full drawing is three rectangles, one for the region and two for the boxes. An image 480
    // wide is handled with rows of 512 and is skipped when its stride is only 480. Otherwise the
    // width is used even if the stride is larger, as with 320 and 384.
    struct {
        const char *what;
        int32_t width, height, stride;
        bool firstFrame;
        int32_t drawBox;
        bool valid;
        int expectedStride;  // 0: nothing drawn or saved
        size_t rects;
    } cases[] = {
        {"640x480 boxes and region", 640, 480, 640, false, 1, true, 640, 3},
        {"first frame: no region", 640, 480, 640, true, 1, true, 640, 2},
        {"drawing off: only saved", 640, 480, 640, false, 0, true, 640, 0},
        {"result not valid: nothing", 640, 480, 640, false, 1, false, 0, 0},
        {"480x480 drawn at 512", 480, 480, 512, false, 1, true, 512, 3},
        {"480x480 with short rows: skipped", 480, 480, 480, false, 1, true, 0, 0},
        {"wide stride: drawn at the width", 320, 240, 384, false, 1, true, 320, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Fresh();
        // Must come after Fresh(), which resets the configuration, and before MakeInitialised(),
        // whose Init copies the settings into the metadata.
        fake::Ctl().config.enableSaveDrawDump = 1;
        fake::Ctl().config.enableDumpDrawBox = c.drawBox;
        MakeInitialised();
        QOCF::MetaData &md = algo->GetMetaData();
        // Corners (10, 20) and (110, 36) should reach the drawing call as position 10, 20 with
        // width 100 and height 16.
        md.commonRegionXMin = 10;
        md.commonRegionYMin = 20;
        md.commonRegionXMax = 110;
        md.commonRegionYMax = 36;
        const bool firstFrame = c.firstFrame;
        std::vector<MotionObj> list = {Obj(100, 5.0f), Obj(200, 4.0f)};
        const bool valid = c.valid;
        // The flag is set from inside the last stage because a new object has firstFrame true,
        // which would suppress the region rectangle in every case.
        fake::Ctl().onProcess = [list, valid, firstFrame](QOCF::MetaData *m) {
            m->motionObjList = list;
            m->resultValid = valid;
            m->firstFrame = firstFrame;
        };
        Frame f(c.width, c.height, c.stride);
        ASSERT_EQ(algo->Process(&f.param), RC_OK);

        if (c.expectedStride == 0) {
            EXPECT_TRUE(fake::Ctl().rects.empty());
            EXPECT_TRUE(fake::Ctl().saves.empty());
            continue;
        }
        ASSERT_EQ(fake::Ctl().rects.size(), c.rects);
        size_t next = 0;
        // The region is drawn before the boxes, in green, so it takes the first recorded rectangle
        // when present.
        if (!c.firstFrame && c.drawBox) {
            const fake::Rect &r = fake::Ctl().rects[next++];
            EXPECT_EQ(std::vector<int>({r.stride, r.height, r.x, r.y, r.w, r.h, r.r, r.g, r.b}),
                      std::vector<int>({c.expectedStride, c.height, 10, 20, 100, 16, 0, 255, 0}));
        }
        for (; next < c.rects; ++next) {
            const fake::Rect &r = fake::Ctl().rects[next];
            // The last two rectangles are the boxes in list order. With three rectangles next runs
            // over 1 and 2, with two over 0 and 1, and both give list entries 0 and 1.
            const MotionObj &o = list[next - (c.rects - 2)];
            EXPECT_EQ(std::vector<int>({r.stride, r.height, r.x, r.y, r.w, r.h, r.r, r.g, r.b}),
                      std::vector<int>({c.expectedStride, c.height, o.xmin, o.ymin, 2, 2, 255, 0, 255}));
        }
        ASSERT_EQ(fake::Ctl().saves.size(), 1u);
        const fake::Save &s = fake::Ctl().saves[0];
        EXPECT_EQ(s.dir, "/dump-root");
        // The saved pointer is the caller's own buffer, so the dump is not made from a separate
        // copy.
        EXPECT_EQ(s.data, f.img.data);
        EXPECT_EQ(s.height, static_cast<uint32_t>(c.height));
        EXPECT_EQ(s.width, static_cast<uint32_t>(c.expectedStride));
        // The size follows the row length used for drawing, not the stride of the image: the 512
        // case gives 480 * 512 * 3 / 2 = 368640 bytes, and the 320 x 240 case gives 115200.
        EXPECT_EQ(s.size, static_cast<uint64_t>(c.height) * c.expectedStride * 3 / 2);
    }
}

TEST_F(FrameTest, DestroyingReleasesTheStagesBeforeTheMetadata)
{
    MakeInitialised();
    // A weak pointer does not keep the stage alive, so it expires only when the last owner has let
    // go. A shared pointer here would itself prolong the stage's life.
    std::weak_ptr<QOCF::ModBase> first = algo->GetAlgoList()[0];
    algo->Deinit();
    algo.reset();
    EXPECT_TRUE(first.expired());
    EXPECT_EQ(fake::Ctl().liveStages, 0);
}

} // namespace
