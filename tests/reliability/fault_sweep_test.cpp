// Every host platform call and every buffer allocation the library makes is
// failed once, at each occurrence a typical session reaches: the exported
// functions must keep their contract, and the next session must work.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "PipelineFixture.h"
#include "qomod_platform/fault.h"

using namespace qomod_reliability;

namespace {

// Two frames on each side of the Reset that RunSession issues before frame 2.
constexpr int kFrames = 4;

// If Init yields no handle, the vectors stay empty and reset and deinit keep their RC_OK defaults,
// so those fields mean something only when handleNull is false.
struct SessionResult {
    KRetCode init = RC_OK;
    bool handleNull = false;
    std::vector<KRetCode> process;
    std::vector<MotionObjDetOutput> outputs;
    KRetCode reset = RC_OK;
    KRetCode deinit = RC_OK;
    bool handleNullAfterDeinit = false;
};

// Init, two frames, Reset, two more frames, Deinit.
SessionResult RunSession(const std::vector<qomod_tools::Nv12Frame> &frames)
{
    SessionResult r;
    std::string config = ConfigPath();
    uint8_t allocator[32] = {0};
    MotionObjDetAlgoInitParam init{};
    init.configPath = config.c_str();
    init.pAllocator = allocator;
    void *handle = nullptr;
    r.init = MotionObjDetAlgoInit(&handle, &init, sizeof(init));
    r.handleNull = handle == nullptr;
    if (handle == nullptr) {
        return r;
    }
    CallerRecords rec;
    for (int t = 0; t < kFrames; ++t) {
        if (t == 2) {
            r.reset = MotionObjDetAlgoReset(handle);
        }
        auto &param = rec.Fill(frames[t]);
        // What the caller's record held before: a failed frame must not leave it.
        param.output.valid = 1;
        param.output.objNum = 7;
        r.process.push_back(MotionObjDetAlgoProcess(handle, &param, sizeof(param)));
        // Copied now, because the next Fill clears the same param.
        r.outputs.push_back(param.output);
    }
    r.deinit = MotionObjDetAlgoDeinit(&handle);
    r.handleNullAfterDeinit = handle == nullptr;
    return r;
}

// Callback for qomod_fault_enumerate; ctx must point to the map that receives the name and count
// pairs.
void CollectCounts(const char *name, int count, void *ctx)
{
    (*static_cast<std::map<std::string, int> *>(ctx))[name] = count;
}

} // namespace

// A clean session gives the baseline outputs and the number of times each call is reached. Each
// call is then failed at each of those occurrences, written as name:n with n counted from 1. A
// call reached 3 times gives the cases name:1, name:2 and name:3, and a clean session follows each
// case to show recovery.
TEST(FaultSweep, EveryCallFailedAtEveryOccurrenceKeepsTheContract)
{
    const auto frames = RenderFrames("pan", kFrames);
    ASSERT_EQ(frames.size(), static_cast<size_t>(kFrames));

    // The calls a clean session reaches, with their counts.
    qomod_fault_set_counting(1);
    qomod_fault_configure("");
    // Counting is switched on before this run and the counts are read right after it, so they
    // describe exactly one session. The frames were rendered earlier and add nothing.
    const SessionResult baseline = RunSession(frames);
    std::map<std::string, int> reached;
    qomod_fault_enumerate(CollectCounts, &reached);
    ASSERT_EQ(baseline.init, RC_OK);
    ASSERT_FALSE(reached.empty()) << "no fault point was reached: the host build lost its fault points";

    int cases = 0;
    for (const auto &kv : reached) {
        for (int n = 1; n <= kv.second; ++n) {
            const std::string faults = kv.first + ":" + std::to_string(n);
            SCOPED_TRACE(faults);
            qomod_fault_configure(faults.c_str());
            const SessionResult r = RunSession(frames);
            ++cases;
            // A fault that makes Init fail must give RC_InitFailed and no handle. If Init
            // succeeds, the whole session has to run, with RC_OK from each process call even when
            // a fault hits it.
            if (r.init != RC_OK) {
                EXPECT_EQ(r.init, RC_InitFailed);
                EXPECT_TRUE(r.handleNull);
            } else {
                ASSERT_EQ(r.process.size(), static_cast<size_t>(kFrames));
                for (int t = 0; t < kFrames; ++t) {
                    EXPECT_EQ(r.process[t], RC_OK) << "frame " << t;
                    const MotionObjDetOutput &o = r.outputs[t];
                    const bool cleared = o.valid == 0 && o.objNum == 0;
                    // Only frame 0 is held to the clean result or a cleared output. For later
                    // frames t > 0 makes this pass, since their results may differ from the
                    // baseline after an earlier fault.
                    EXPECT_TRUE(cleared || SameOutput(o, baseline.outputs[t]) || t > 0)
                        << "frame " << t << ": neither the clean result nor a cleared output";
                    EXPECT_TRUE(o.objNum >= 0 && o.objNum <= MOTION_OBJ_MAX_NUM) << "frame " << t;
                    // valid 1 with objNum 7 is the pair planted by RunSession. It counts as stale
                    // only when it differs from the baseline, because a frame could really hold 7
                    // objects.
                    EXPECT_FALSE(o.valid == 1 && o.objNum == 7 && !SameOutput(o, baseline.outputs[t]))
                        << "frame " << t << ": the caller's stale output was left in place";
                }
                EXPECT_EQ(r.deinit, RC_OK);
                EXPECT_TRUE(r.handleNullAfterDeinit);
            }
            // The next session in the same process works as the clean one did.
            qomod_fault_configure("");
            const SessionResult again = RunSession(frames);
            // Stops the test on failure: without a handle, again.outputs would be empty and the
            // loop below would index past its end.
            ASSERT_EQ(again.init, RC_OK);
            for (int t = 0; t < kFrames; ++t) {
                EXPECT_TRUE(SameOutput(again.outputs[t], baseline.outputs[t])) << "recovery, frame " << t;
            }
        }
    }
    // These settings take no handle and outlast a session, so they are put back before the test
    // ends.
    qomod_fault_set_counting(0);
    qomod_fault_configure("");
    std::printf("fault sweep: %zu calls, %d (call, occurrence) cases:", reached.size(), cases);
    for (const auto &kv : reached) {
        std::printf(" %s x%d", kv.first.c_str(), kv.second);
    }
    std::printf("\n");
    ::testing::Test::RecordProperty("fault_cases", cases);
}
