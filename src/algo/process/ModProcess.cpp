/*
 * Finds moving objects by running two branches per frame and combining them. The caller's thread
 * turns the optical flow into a cleaned, labelled mask and boxes, while a worker task thresholds
 * and cleans the grey difference between the registered frame and the previous one. After the
 * worker is joined, each flow box is rebuilt from the difference pixels inside it, given the
 * flow's velocity, merged, sorted by speed and mapped onto the current frame. Init must succeed
 * before Process, since both branches use its buffers and DSP session, and DeInit gives these
 * back. The first frame only stores a reference picture, which each later successful frame
 * replaces.
 */
#include "algo/process/ModProcess.h"

#include <malloc.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "algo/process/BoxToCurrentFrame.h"
#include "infra/dump/DumpUtils.h"
#include "infra/log/Log.h"
#include "infra/safe/SecureFunc.h"
#include "infra/timer/Timer.h"
#include "interface/RetCode.h"
#include "qomod_platform/fault.h"

#undef LOG_TAG
#define LOG_TAG "ModProcess"

namespace QOCF {

namespace {

// memalign needs a power of two here.
constexpr size_t kBufferAlignment = 128;
constexpr int32_t kDiffHistogramBins = 10;
constexpr int32_t kFlowHistogramBins = 256;
// Limits the boxes looked at after sorting, not the boxes reported. Invalid boxes and boxes that
// fall outside the current frame use up places too, so fewer than ten may come out even when more
// were found.
constexpr size_t kMaxObjects = 10;
// A box slower than this ends the output loop in ExtractObjects, which works only because the
// boxes are sorted by falling norm.
constexpr float kMinOutputNorm = 0.1f;
constexpr int32_t kDspLen = ModProcess::kHalfPixels;  // every buffer length told to the DSP

// The geometry the DSP session is initialised for (largest height, width and
// row stride of a mask it will be sent).
constexpr int32_t kDspMaxHeight = 480;
constexpr int32_t kDspMaxWidth = 640;
constexpr int32_t kDspMaxStride = 640;

// The values 3, 4 and 5 fit the relation norm = sqrt(vx * vx + vy * vy) that real boxes follow in
// ExtractObjects.
constexpr MotionObj kBypassBox = {160, 120, 380, 360, 3.0f, 4.0f, 5.0f, 0};

// The trace section and the microsecond timer of one step, both under the
// step's label; the timer prints only when the step calls Done.
class StepTimer {
public:
    explicit StepTimer(const char *label) : mTrace(label), mTimer("ModProcess", Vex::TIMER_US)
    {
        mTimer.Start(label);
    }
    void Done() { mTimer.Stop(); }

private:
    // Declared before the timer, so it is constructed first and destroyed last: the timer's whole
    // life lies inside the trace section. A step that returns early still ends its section, but
    // prints no time.
    Vex::ScopedTrace mTrace;
    Vex::Timer mTimer;
};

// Runs one function of the DSP client library through the task framework and
// waits for it. The argument types must be exactly the function's parameter
// types: the framework calls it with the types it deduces here.
template <typename... Args>
int RunDspTask(const char *name, Args... args)
{
    // The arguments are deduced by value, so pointers are passed on as pointers. What they point
    // to must live until the task ends, which holds because this function blocks in WaitFinish
    // before it returns. Allocation failure is reported as an ordinary task result, so callers
    // need only one check for non-zero.
    std::shared_ptr<Nyx::CCDSPTask> task(new (std::nothrow) Nyx::CCDSPTask(std::string(name), args...));
    if (task == nullptr) {
        return Nyx::kDspTaskFailed;
    }
    task->Submit();
    task->WaitFinish();
    return task->GetResult();
}

// Returns an aligned block with undefined contents, to be released with free as ReleaseBuffers
// does. An injected fault looks to the caller exactly like running out of memory.
uint8_t *AllocBuffer(const char *faultName, size_t bytes)
{
    if (QOMOD_FAULT(faultName)) {
        return nullptr;
    }
    return static_cast<uint8_t *>(memalign(kBufferAlignment, bytes));
}

// Bounds are inclusive, so a box with xmin == xmax is one pixel wide, and the strict comparison
// rejects it along with reversed bounds.
bool IsValidBox(const MotionObj &box)
{
    return box.xmin < box.xmax && box.ymin < box.ymax;
}

// Writes height * width bytes, so the picture must hold one byte per pixel with no padding between
// rows.
void Dump(const char *subdir, const void *data, int32_t height, int32_t width)
{
    const std::string dir = Vex::DumpDir(subdir);
    Vex::SaveBuffToFile(dir.c_str(), data, static_cast<uint32_t>(height), static_cast<uint32_t>(width),
                        static_cast<uint64_t>(height) * static_cast<uint64_t>(width));
}

// Running sum from the top entry down: out[k] = v[k] + ... + v[n-1], added in
// that order.
KRetCode CumsumFromTop(const std::vector<float> &v, std::vector<float> &out)
{
    // Reverses, sums and reverses back: {1, 2, 3} becomes {3, 2, 1}, then {3, 5, 6}, and ends as
    // {6, 5, 3}. Float sums depend on the order of addition, so subtracting a forward sum from the
    // total could give slightly different values.
    std::vector<float> reversed(v.rbegin(), v.rend());
    std::vector<float> sums;
    KRetCode rc = Utils::Cumsum(reversed, sums);
    if (rc != RC_OK) {
        return rc;
    }
    out.assign(sums.rbegin(), sums.rend());
    return RC_OK;
}

} // namespace

ModProcess::ModProcess(MetaData *metaData)
    : ModBase(nullptr),
      calImgDiffTask(),
      mGrayDiff(),
      mGrayDiffMask(),
      mDiffMorphology(),
      mFlowGrayMask(),
      mFlowMask(),
      mTmpGrayDiff(nullptr),
      mTmpFlowDiff(nullptr),
      mParent(),
      mRank(),
      mDspAlgoName(),
      mDspAlgoNameSize(kDspAlgoNameCapacity),
      dspHandle(0),
      mDspInitParams(),
      mFlowInParams(),
      mFlowOutParams(),
      mDiffInParams(),
      mDiffOutParams(),
      flowGrayUptr(),
      mDepthZoomLimit(5.0f),
      mMinFlowThreshold(3.0f),
      mMinFlowRange(5)
{
    static const char kName[] = "MotionObjectDetect";
    // Copies the terminating zero as well, 19 bytes in all. The length later given to the DSP is
    // the capacity of the array, not the length of this string.
    std::memcpy(mDspAlgoName, kName, sizeof(kName));
    QLOGD("ModProcess enter");
    mMetaData = metaData;
}

ModProcess::~ModProcess()
{
    QLOGD("~ModProcess enter");
    flowGrayUptr.reset();
    if (calImgDiffTask != nullptr) {
        // The worker holds a raw pointer to this object and writes into its members, so it must
        // have finished before any of them is destroyed.
        calImgDiffTask->WaitFinish();
    }
    calImgDiffTask.reset();
}

// Each pointer is cleared after its free, so the function may be called repeatedly and on a partly
// allocated set. The flow grey image is not in the list: its smart pointer owns it, and it stays
// until the next MallocAllBuffer or the destructor.
void ModProcess::ReleaseBuffers()
{
    for (uint8_t **p : {&mGrayDiffMask.data, &mDiffMorphology.data, &mFlowGrayMask.data, &mFlowMask.data,
                        &mTmpGrayDiff, &mTmpFlowDiff}) {
        if (*p != nullptr) {
            free(*p);
            *p = nullptr;
        }
    }
}

KRetCode ModProcess::MallocAllBuffer()
{
    flowGrayUptr.reset();
    if (!QOMOD_FAULT("malloc.flowGrayUptr")) {
        // The trailing parentheses fill the image with zeros; the nothrow form turns failure into
        // a null pointer for the check below.
        flowGrayUptr.reset(new (std::nothrow) uint8_t[kFlowGrayBytes]());
    }
    if (flowGrayUptr == nullptr) {
        QLOGE("malloc flowGrayUptr faild");
        return RC_Error;
    }
    // A second call must not leak the blocks of the first.
    ReleaseBuffers();

    // One row per aligned buffer: where its pointer lives, its size, its fault name and the
    // message to log. A buffer added here must also be added to the list in ReleaseBuffers, or it
    // is never freed.
    struct Block {
        uint8_t **ptr;
        size_t bytes;
        const char *fault;
        const char *message;
    };
    const Block blocks[] = {
        {&mGrayDiffMask.data, kMaskBytes, "malloc.mGrayDiffMask", "memalign mGrayDiffMask failed"},
        {&mDiffMorphology.data, kMaskBytes, "malloc.mDiffMorphology", "memalign mDiffMorphology failed"},
        {&mFlowGrayMask.data, kMaskBytes, "malloc.mFlowGrayMask", "memalign mFlowGrayMask failed"},
        {&mFlowMask.data, kHalfPixels, "malloc.mFlowMask", "memalign mFlowMask failed"},
        {&mTmpGrayDiff, kHalfPixels, "malloc.mTmpGrayDiff", "memalign mTmpGrayDiff failed"},
        {&mTmpFlowDiff, kHalfPixels, "malloc.mTmpFlowDiff", "memalign mTmpFlowDiff failed"},
    };
    for (const Block &b : blocks) {
        *b.ptr = AllocBuffer(b.fault, b.bytes);
        if (*b.ptr == nullptr) {
            QLOGE("%s", b.message);
            // All or nothing: blocks already obtained are given back. The pointers of the rows not
            // yet reached are still null from the release before the loop, so no stale address is
            // freed.
            ReleaseBuffers();
            return RC_Error;
        }
    }
    QLOGI("mGrayDiffMask = %p, mDiffMorphology = %p, mFlowGrayMask = %p, mFlowMask = %p, mTmpGrayDiff = %p, "
          "mTmpFlowDiff = %p",
          mGrayDiffMask.data, mDiffMorphology.data, mFlowGrayMask.data, mFlowMask.data, mTmpGrayDiff, mTmpFlowDiff);
    return RC_OK;
}

// Returns true without writing when the variable already holds the value, and otherwise replaces
// whatever is there, since the last argument of setenv is 1. Null arguments are refused.
bool ModProcess::SetEnv(const char *name, const char *value)
{
    if (name == nullptr || value == nullptr) {
        QLOGE("%s: invalid env name or val\n", "SetEnv");
        return false;
    }
    const char *current = getenv(name);
    if (current != nullptr && strncmp(current, value, 128) == 0) {
        QLOGI("%s: %s is already set to %s\n", "SetEnv", name, value);
        return true;
    }
    if (setenv(name, value, 1) != 0) {
        QLOGE("%s: %s is set to %s failed\n", "SetEnv", name, value);
        return false;
    }
    QLOGI("%s: %s is set to %s\n", "SetEnv", name, value);
    return true;
}

// Builds up in the order buffers, library path, session, algorithm, and each failure undoes what
// was acquired before it. After RC_Error the aligned buffers are therefore released and no opened
// session is left without a close attempt.
KRetCode ModProcess::Init()
{
    QLOGD("Init enter");
    KRetCode rc = MallocAllBuffer();
    if (rc != RC_OK) {
        QLOGE("%s failed, ret = %s", "Init", RetCodeToStr(rc));
        return RC_Error;
    }
    // Has to come before the open call, because the DSP runtime looks in this path for the library
    // that serves the session. A failure is only a warning: the library may still be found
    // elsewhere, and the open call decides.
    if (!SetEnv("ADSP_LIBRARY_PATH", mMetaData->dspLibSkel.c_str())) {
        QLOGW("setEnv failed");
    }

    {
        StepTimer step("MOJDspAlgo_open");
        // Fills in dspHandle, which every later DSP call passes. The cast fixes the deduced
        // argument type to the one the client function declares.
        int ret = RunDspTask("MOJDspAlgo_open", static_cast<const char *>(MOJDSPALGO_SESSION_URI), &dspHandle);
        if (ret != 0) {
            QLOGE("open dsp session failed, ret = %x", ret);
            ReleaseBuffers();
            return RC_Error;
        }
        step.Done();
    }
    QLOGI("CreateCDSPTask_MOJDspAlgo_open successed");

    mDspInitParams.name = mDspAlgoName;
    mDspInitParams.nameLen = mDspAlgoNameSize;
    mDspInitParams.maxHeight = kDspMaxHeight;
    mDspInitParams.maxWidth = kDspMaxWidth;
    mDspInitParams.maxStride = kDspMaxStride;
    {
        StepTimer step("MOJDspAlgo_Init");
        // Without the cast the pointer would be deduced as non-const and would not match the
        // parameter type of the client function.
        int ret = RunDspTask("MOJDspAlgo_Init", dspHandle, static_cast<const MOJDspAlgo_InitParams *>(&mDspInitParams));
        if (ret != 0) {
            QLOGE("init dsp session failed, ret = %x", ret);
            // The session is already open at this point, so it must be closed although its
            // initialisation failed. A failing close is only logged, as the result is an error in
            // any case.
            int closeRet = RunDspTask("MOJDspAlgo_close", dspHandle);
            if (closeRet != 0) {
                QLOGE("close dsp session failed, ret = %x", closeRet);
            }
            ReleaseBuffers();
            return RC_Error;
        }
        step.Done();
    }
    QLOGI("CreateCDSPTask_MOJDspAlgo_Init successed, dspHandle = %llx", static_cast<unsigned long long>(dspHandle));
    return RC_OK;
}

KRetCode ModProcess::Reset()
{
    QLOGD("Reset enter");
    return RC_OK;
}

KRetCode ModProcess::ResetState()
{
    QLOGD("ResetState enter");
    return RC_OK;
}

// A failed step does not stop the teardown: the close is tried even when the deinit call fails,
// and the result remembers a failure of either.
KRetCode ModProcess::DeInit()
{
    QLOGD_FN("DeInit", "Deinit enter");
    ReleaseBuffers();
    KRetCode result = RC_OK;
    {
        StepTimer step("MOJDspAlgo_Deinit");
        int ret = RunDspTask("MOJDspAlgo_Deinit", dspHandle);
        if (ret != 0) {
            QLOGE("deinit dsp session failed, ret = %x", ret);
            result = RC_Error;
        } else {
            step.Done();
        }
    }
    QLOGI("CreateCDSPTask_MOJDspAlgo_Deinit successed");
    {
        StepTimer step("MOJDspAlgo_close");
        int ret = RunDspTask("MOJDspAlgo_close", dspHandle);
        if (ret != 0) {
            QLOGE("close dsp session failed, ret = %x", ret);
            result = RC_Error;
        } else {
            step.Done();
        }
    }
    QLOGI("CreateCDSPTask_MOJDspAlgo_close successed");
    return result;
}

// ---- Difference branch (worker thread) ----

KRetCode ModProcess::CreateThreadSourceFrameCalDiff(void *arg)
{
    // Static entry point of the worker task; arg is the ModProcess that submitted it. The returned
    // code is what Process later reads through GetResult.
    if (arg == nullptr) {
        return RC_Error;
    }
    return static_cast<ModProcess *>(arg)->SourceFrameCalDiff();
}

// Takes the absolute difference byte by byte. The count comes from warpImg alone, so preFrame must
// hold at least that many bytes. The length is set only on success; after a failure it stays at
// the 0 that SourceFrameCalDiff wrote.
KRetCode ModProcess::CalcGrayDiff()
{
    QLOGD_FN("CalcGrayDiff", "CalcFrameDiffAndUpdatePreGray enter");
    const uint8_t *a = mMetaData->warpImg.data;
    const uint8_t *b = mMetaData->preFrame.data;
    if (a == nullptr || b == nullptr) {
        QLOGE_FN("CalcGrayDiff",
                 "Input param error,                   metaData->warpImg: %p,                   "
                 "metaData->preFrame.data: %p.",
                 a, b);
        return RC_Error;
    }
    const uint64_t n = mMetaData->warpImg.size;
    // The difference image lives inside the object and holds one 320 x 240 image.
    if (n > static_cast<uint64_t>(kHalfPixels)) {
        QLOGE_FN("CalcGrayDiff", "warpImg size %llu exceeds the difference buffer of %d bytes",
                 static_cast<unsigned long long>(n), kHalfPixels);
        return RC_Error;
    }
    if (Utils::AbsDiff(a, b, mGrayDiff.data, static_cast<size_t>(n)) != RC_OK) {
        return RC_Error;
    }
    mGrayDiff.len = static_cast<int32_t>(n);
    return RC_OK;
}

// Runs on the worker while the caller's thread handles the flow. No lock is needed for the buffers
// because the branches write separate ones: this one owns mGrayDiff, mGrayDiffMask,
// mDiffMorphology, mTmpGrayDiff and the mDiff parameter blocks, the other the mFlow members,
// mTmpFlowDiff, mParent and mRank. Sharing a buffer between them would create a data race. Process
// reads these results only after the join.
KRetCode ModProcess::SourceFrameCalDiff()
{
    static const char *const kFn = "CreateThreadSourceFrameCalDiff";
    // Cleared first, so that a failure cannot leave the length of the previous frame behind. The
    // two masks below follow the same rule.
    mGrayDiff.len = 0;
    {
        StepTimer step("CalcGrayDiff");
        if (CalcGrayDiff() != RC_OK) {
            QLOGE_FN(kFn, "UpdatePreGrayAndDiffSum error.");
            return RC_Error;
        }
        step.Done();
    }
    const int32_t halfW = mMetaData->img->width / 2;
    const int32_t halfH = mMetaData->img->height / 2;
    if (mMetaData->enableSaveDiff != 0) {
        Dump("diff", mGrayDiff.data, halfH, halfW);
    }

    mGrayDiffMask.len = 0;
    {
        StepTimer step("BinaryGrayDiffByHistogram");
        if (BinaryGrayDiffByHistogram(kDiffHistogramBins) != RC_OK) {
            QLOGE_FN(kFn, "BinaryGrayDiffByHistogram failed.");
            return RC_Error;
        }
        step.Done();
    }
    if (mMetaData->enableSaveDiffMask != 0) {
        Dump("diffMask", mGrayDiffMask.data, halfH, halfW);
    }

    mDiffMorphology.len = 0;
    mDiffInParams.src = mGrayDiffMask.data;
    // The lengths given to the DSP are those of the whole buffers, while width, height and stride
    // describe the part in use. Process has checked that halfW * halfH fits before it submits this
    // task.
    mDiffInParams.srcLen = kDspLen;
    mDiffInParams.width = halfW;
    mDiffInParams.height = halfH;
    mDiffInParams.stride = halfW;
    mDiffOutParams.dst = mDiffMorphology.data;
    mDiffOutParams.dstLen = kDspLen;
    // Scratch space of this branch alone: the flow branch may have its own DSP call running at the
    // same moment and uses mTmpFlowDiff.
    mDiffOutParams.tmp = mTmpGrayDiff;
    mDiffOutParams.tmpLen = kDspLen;
    mDiffOutParams.width = halfW;
    mDiffOutParams.height = halfH;
    mDiffOutParams.stride = halfW;
    {
        StepTimer step("Morphology_GrayDiffMask");
        int ret = RunDspTask("MOJDspAlgo_Process", dspHandle,
                             static_cast<const MOJDspAlgo_ProcessInParams *>(&mDiffInParams),
                             static_cast<const MOJDspAlgo_ProcessOutParms *>(&mDiffOutParams));
        if (ret != 0) {
            QLOGE_FN(kFn, "dsp process erode function failedfailed, ret = %x", ret);
            return RC_Error;
        }
        step.Done();
    }
    // Set after the DSP call has succeeded, so a non-zero length means the cleaned mask belongs to
    // this frame.
    mDiffMorphology.len = mGrayDiffMask.len;
    if (mMetaData->enableSaveDiffMorpho != 0) {
        Dump("diff", mDiffMorphology.data, halfH, halfW);
    }
    return RC_OK;
}

KRetCode ModProcess::BinaryGrayDiffByHistogram(int32_t bins)
{
    QLOGD("BinaryGrayDiffByHistogram enter");
    if (bins == 0) {
        QLOGE("input parameter error");
        return RC_Error;
    }
    // The histogram as a table: the same entries as the map, read without
    // building it.
    GrayLevelTable table;
    // Finds the range of difference levels that holds the most pixels and treats it as unchanged
    // background; ThresholdOutside then marks the pixels beyond it. The limits thus follow the
    // noise and brightness change of each frame instead of being fixed.
    if (Utils::CalcGrayLevelTable(mGrayDiff.data, mGrayDiff.len, table, bins) != RC_OK) {
        QLOGE("Utils::CalcGrayHistogram error.");
        return RC_Error;
    }
    float lower = 0.0f;
    float upper = 0.0f;
    if (Utils::MostPopulatedRange(table, lower, upper) != RC_OK) {
        QLOGE("Utils::SortHistogram error.");
        return RC_Error;
    }
    if (Utils::ThresholdOutside(mGrayDiff.data, static_cast<size_t>(mGrayDiff.len), lower, upper,
                                mGrayDiffMask.data) != RC_OK) {
        return RC_Error;
    }
    mGrayDiffMask.len = mGrayDiff.len;
    return RC_OK;
}

// ---- Flow branch (caller's thread) ----

KRetCode ModProcess::OtsuNeon(const MotionObjDetFlow *of, int32_t bins)
{
    // Chooses the flow threshold by Otsu's method: the flow becomes a grey image, and of all
    // splits of its levels into a lower and an upper class the one with the largest between-class
    // variance wins. The pixels above the threshold form mFlowGrayMask, packed at the grid width
    // without the stride of the flow.
    QLOGD("Ostu enter");
    if (of == nullptr) {
        QLOGE("Input parameter error.");
        return RC_NullPointer;
    }
    const int32_t hf = of->height;
    const int32_t wf = of->width;
    // The flow masks hold one 320 x 240 grid.
    if (hf < 0 || wf < 0 || static_cast<int64_t>(hf) * wf > kHalfPixels) {
        QLOGE("flow grid %d x %d does not fit the %d-pixel masks", wf, hf, kHalfPixels);
        return RC_Error;
    }
    // Cannot overflow, since the check above multiplied in 64 bits and refused anything larger
    // than the masks.
    const int32_t pixels = hf * wf;
    uint8_t *gray = flowGrayUptr.get();
    {
        StepTimer step("__FlowToGray__");
        if (Utils::FlowToGrayNeon(of, gray) != RC_OK) {
            QLOGE("Utils::FlowToGray error.");
            return RC_Error;
        }
        step.Done();
    }
    if (mMetaData->enableSaveOfGray != 0) {
        Dump("ofGray", gray, hf, wf);
    }

    GrayLevelTable table;
    {
        StepTimer step("__FlowCalcGrayHistogram__");
        if (Utils::CalcGrayLevelTable(gray, pixels, table, bins) != RC_OK) {
            QLOGE("Utils::CalcGrayHistogram error.");
            return RC_Error;
        }
        step.Done();
    }

    // The entries of the histogram in key order: one per level from the
    // smallest to the largest, range (v, v + width).
    const size_t entries = static_cast<size_t>(table.maxVal - table.minVal + 1);
    std::vector<float> centres;
    std::vector<int32_t> counts;
    centres.reserve(entries);
    counts.reserve(entries);
    int32_t maxCount = 0;
    int32_t histRangeRight = -1;
    // Ranges start one level apart whatever their width is. With a width of 0.5, level 4 covers 4
    // to 4.5 and has the centre 4.25. histRangeRight ends as the upper end of the highest range,
    // cut to an integer, and tells below how strong the strongest flow is.
    for (int32_t v = table.minVal; v <= table.maxVal; ++v) {
        const float lower = static_cast<float>(v);
        const float upper = lower + table.width;
        const int32_t count = table.counts[v];
        centres.push_back((lower + upper) * 0.5f);
        counts.push_back(count);
        maxCount = std::max(maxCount, count);
        histRangeRight = std::max(histRangeRight, static_cast<int32_t>(upper));
    }
    std::vector<float> probs;
    probs.reserve(counts.size());
    for (int32_t count : counts) {
        // Dividing by the largest count instead of the total scales both class weights by the same
        // factor. The class means do not change and all scores grow alike, so the best split is
        // the same.
        probs.push_back(static_cast<float>(count) / static_cast<float>(maxCount));
    }
    const size_t n = probs.size();
    QLOGD("hist size : %lld, histReverse size : %lld", static_cast<long long>(n), static_cast<long long>(n));

    if (probs.size() != centres.size()) {
        QLOGE("size not equal !");
        return RC_Error;
    }
    std::vector<float> weighted(n);
    for (size_t k = 0; k < n; ++k) {
        weighted[k] = probs[k] * centres[k];
    }
    std::vector<float> w0, w1, s0, s1;
    // w0 and s0 gather weight and weighted level from the bottom, w1 and s1 from the top, so w1[k
    // + 1] is the weight of everything above k. For probs {1, 0.5, 0.25}, w0 is {1, 1.5, 1.75} and
    // w1 is {1.75, 0.75, 0.25}.
    if (Utils::Cumsum(probs, w0) != RC_OK || CumsumFromTop(probs, w1) != RC_OK ||
        Utils::Cumsum(weighted, s0) != RC_OK || CumsumFromTop(weighted, s1) != RC_OK) {
        QLOGE("Cumsm failed");
        return RC_Error;
    }
    // A picture with a single grey level cannot be split into two classes. It ends in an error,
    // which makes Process fail the frame.
    if (n == 1) {
        QLOGE("maxIndex error.");
        return RC_Error;
    }
    float bestScore = -1.0f;
    size_t bestIndex = n;
    // Stops one short of the end so that the upper class has at least one level. Counts 4, 2, 1 at
    // centres 0.5, 1.5, 2.5 give means 0.5 and 1.83 and a score of about 1.33 for k = 0, against
    // 0.83 and 2.5 and about 1.04 for k = 1. The split after the first level wins, and its centre
    // 0.5 rounds to a threshold of 1.
    for (size_t k = 0; k + 1 < n; ++k) {
        const float mean0 = s0[k] / w0[k];
        const float mean1 = s1[k + 1] / w1[k + 1];
        const float d = mean0 - mean1;
        const float score = d * ((w0[k] * w1[k + 1]) * d);
        // The strict comparison keeps the lowest split on a tie. A score that is not a number
        // never wins, and if no split wins bestIndex stays at n and is caught below.
        if (score > bestScore) {
            bestScore = score;
            bestIndex = k;
        }
    }
    if (bestIndex == n) {
        QLOGE("maxIndex error.");
        return RC_Error;
    }
    QLOGD("histRangeRight : %d", histRangeRight);
    float threshold = std::round(centres[bestIndex]);
    // Once the flow is strong somewhere in the frame, weak flow (grey 3 and
    // below, under a pixel per frame) never counts as motion.
    if (histRangeRight >= mMinFlowRange && !(threshold > mMinFlowThreshold)) {
        // With the limits 5 and 3 from the constructor, a threshold of 2 is raised to 3 when
        // histRangeRight is 9, but stays at 2 when it is 4. A threshold above 3 is kept in both
        // cases.
        threshold = mMinFlowThreshold;
    }
    QLOGD("thresholdAfterRound = %f", threshold);
    if (Utils::ThresholdAbove(gray, static_cast<size_t>(pixels), threshold, mFlowGrayMask.data) != RC_OK) {
        return RC_Error;
    }
    mFlowGrayMask.len = pixels;
    return RC_OK;
}

// ---- Object extraction ----

namespace {

// For each box in order: the set pixels of the cleaned difference mask inside
// it, in raster order, then the box's mean squared grey difference, which
// decides whether they count. The sink receives Begin, Add(row, col) per
// pixel, Discard when the mean is too low, and End per box.
template <typename Sink>
void ScanDiffInBoxes(const std::vector<MotionObj> &motionObjs, int32_t stride, const uint8_t *morphology,
                     const uint8_t *grayDiff, int32_t madThreshold, Sink &sink)
{
    // Pixels reach the sink before the mean of the box is known, which is why a sink must be able
    // to drop them again. End is called once for every box, even an empty or discarded one, so
    // entry k of the output belongs to box k; ExtractObjects relies on that.
    static const char *const kFn = "CalcFrameDiffPointInBox";
    // Rows that lie inside the difference images at this stride; boxes come
    // from the flow grid, which the driver has checked against them.
    const int32_t rowsInBuffer = stride > 0 ? ModProcess::kHalfPixels / stride : 0;
    for (const MotionObj &box : motionObjs) {
        sink.Begin();
        float sum = 0.0f;
        if (box.ymin <= box.ymax && box.xmin <= box.xmax) {
            // The bounds are inclusive and are cut to the image here. At a stride of 320 the
            // buffer has 240 rows, so y ends at 239 and x at 319 at the latest.
            const int32_t y0 = std::max(box.ymin, 0), y1 = std::min(box.ymax, rowsInBuffer - 1);
            const int32_t x0 = std::max(box.xmin, 0), x1 = std::min(box.xmax, stride - 1);
            // The squares are added one by one in single precision. While
            // the running total stays at or below 2^24 every partial sum is
            // an integer the float holds exactly, so a row's squares can be
            // added as one integer without changing a bit of the result;
            // past that the rest goes pixel by pixel as before.
            constexpr int64_t kExactFloatInts = int64_t{1} << 24;
            int64_t exactSum = 0;
            bool exact = true;
            for (int32_t y = y0; y <= y1; ++y) {
                const uint8_t *morph = morphology + static_cast<size_t>(y) * stride;
                const uint8_t *diff = grayDiff + static_cast<size_t>(y) * stride;
                for (int32_t x = x0; x <= x1; ++x) {
                    // The cleaned mask is mostly 0 even inside a box.
                    if (x + 8 <= x1 + 1) {
                        // Reads eight mask bytes at once, and only when all of them lie within the
                        // box: with x1 = 17 the last such read starts at x = 10. The memcpy allows
                        // the read at any alignment.
                        uint64_t word;
                        std::memcpy(&word, morph + x, sizeof word);
                        if (word == 0) {
                            // Seven, because the loop's own increment adds the eighth step.
                            x += 7;
                            continue;
                        }
                    }
                    if (morph[x] != 0) {
                        sink.Add(y, x);
                    }
                }
                if (exact) {
                    int32_t rowSum = 0;
                    for (int32_t x = x0; x <= x1; ++x) {
                        const int32_t d = diff[x];
                        // The largest square is 65025, so an int32 holds the sum of more than
                        // 33000 pixels, far beyond a half-resolution row.
                        rowSum += d * d;
                    }
                    if (exactSum + rowSum <= kExactFloatInts) {
                        exactSum += rowSum;
                        // Kept up to date after each exact row, because the pixel loop continues
                        // from this value once the exact path ends.
                        sum = static_cast<float>(exactSum);
                        continue;
                    }
                    // Never set back within a box. The integer sum of this row is dropped and the
                    // same row is added again pixel by pixel. This can happen in the first row:
                    // 320 pixels with a difference of 255 give 20808000, more than 2^24 =
                    // 16777216.
                    exact = false;
                }
                for (int32_t x = x0; x <= x1; ++x) {
                    const int32_t d = diff[x];
                    sum += static_cast<float>(d * d);
                }
            }
        }
        const int32_t area = (box.ymax - box.ymin + 1) * (box.xmax - box.xmin + 1);
        // This is a mean of squares, so madThreshold is in squared grey levels. In a 10 x 10 box
        // where 25 pixels differ by 20 and the rest by 0, it is 25 * 400 / 100 = 100. The area is
        // that of the box before cutting, so a part outside the image counts as no difference.
        const float mad = sum / static_cast<float>(area);
        if (mad < static_cast<float>(madThreshold)) {
            QLOGD_FN(kFn, "MAD distance is %f, too low, this is no movement in this area.", mad);
            sink.Discard();
        } else {
            QLOGD_FN(kFn, "MAD distance is %f.", mad);
        }
        sink.End();
    }
}

// The points themselves.
struct PointSink {
    DomainList &domains;
    Domain points;
    // Needed although End has moved the vector away: a moved-from vector is valid but its contents
    // are unspecified.
    void Begin() { points.clear(); }
    void Add(int32_t row, int32_t col) { points.push_back({row, col}); }
    void Discard() { points.clear(); }
    void End() { domains.push_back(std::move(points)); }
};

// Only what a box is rebuilt from: the count and the bounds of the points.
struct ExtentSink {
    std::vector<DomainExtent> &extents;
    DomainExtent e{};
    // The minima start at the largest integer and the maxima at the smallest, so the first point
    // sets all four: after Add(5, 7) the rows are 5 to 5 and the columns 7 to 7. With a count of 0
    // the bounds mean nothing.
    static DomainExtent Empty() { return DomainExtent{0, INT32_MAX, INT32_MIN, INT32_MAX, INT32_MIN}; }
    void Begin() { e = Empty(); }
    void Add(int32_t row, int32_t col)
    {
        ++e.count;
        e.rowMin = std::min(e.rowMin, row);
        e.rowMax = std::max(e.rowMax, row);
        e.colMin = std::min(e.colMin, col);
        e.colMax = std::max(e.colMax, col);
    }
    void Discard() { e = Empty(); }
    void End() { extents.push_back(e); }
};

} // namespace

// Appends one point list per box to diffPointInDomain without clearing it, so the caller should
// pass an empty list if indices are to match. No boxes leaves it untouched. The stride is the row
// length of the difference images.
KRetCode ModProcess::CalcFrameDiffPointInBox(const std::vector<MotionObj> &motionObjs, int32_t stride,
                                             DomainList &diffPointInDomain)
{
    QLOGD("CalcFrameDiffPointInBox enter");
    if (motionObjs.empty()) {
        return RC_OK;
    }
    PointSink sink{diffPointInDomain, {}};
    ScanDiffInBoxes(motionObjs, stride, mDiffMorphology.data, mGrayDiff.data, mMetaData->madThreshold, sink);
    return RC_OK;
}

// Makes the same scan and the same decision per box as CalcFrameDiffPointInBox, but needs a fixed
// amount of memory per box however many pixels are set.
KRetCode ModProcess::CalcFrameDiffExtentInBox(const std::vector<MotionObj> &motionObjs, int32_t stride,
                                              std::vector<DomainExtent> &extents)
{
    QLOGD_FN("CalcFrameDiffPointInBox", "CalcFrameDiffPointInBox enter");
    if (motionObjs.empty()) {
        return RC_OK;
    }
    ExtentSink sink{extents, {}};
    ScanDiffInBoxes(motionObjs, stride, mDiffMorphology.data, mGrayDiff.data, mMetaData->madThreshold, sink);
    return RC_OK;
}

KRetCode ModProcess::GenFlowBoxes(std::vector<MotionObj> &motionObjs)
{
    // Valid only after CalcConnectComponentOnMask has filled mParent from the present mFlowMask;
    // changing the mask in between would pair it with the wrong labels. It touches nothing the
    // worker writes, so it may run before the join.
    MetaData *md = mMetaData;
    // The labels were made from mFlowMask over this grid.
    return Utils::GenBoxAndCalcVelocity(mFlowMask.data, mParent, md->of.height, md->of.width, md->of.stride,
                                        md->minBoxBorder, md->minDiffPointInBox, &md->of, motionObjs);
}

// Must run after the worker has been joined, because it reads mDiffMorphology and mGrayDiff. Boxes
// stay in half-resolution coordinates until the output loop.
KRetCode ModProcess::ExtractObjects(std::vector<MotionObj> &motionObjs)
{
    MetaData *md = mMetaData;
    const int32_t halfW = md->img->width / 2;
    const int32_t halfH = md->img->height / 2;
    // A rebuilt box depends only on the count and the bounds of the points
    // of its flow box, so those are gathered instead of the points.
    std::vector<DomainExtent> diffPointInDomain;
    CalcFrameDiffExtentInBox(motionObjs, halfW, diffPointInDomain);

    std::vector<MotionObj> diffPointBox;
    if (Utils::GenBoxFromExtents(diffPointInDomain, halfH, halfW, md->minBoxBorder, md->minDiffPointInBox,
                                 diffPointBox) != RC_OK) {
        QLOGE_FN("Process", "Utils::GenBoxFromPoints failed.");
        return RC_Error;
    }
    // The three lists are matched by index from here on, so a difference in length would attach
    // velocities to the wrong boxes.
    if (motionObjs.size() != diffPointInDomain.size() || motionObjs.size() != diffPointBox.size()) {
        QLOGD_FN("Process", "motionObjs.size() : %lld, diffPointInDomain.size() : %lld, diffPointBox.size() : %lld",
                 static_cast<long long>(motionObjs.size()), static_cast<long long>(diffPointInDomain.size()),
                 static_cast<long long>(diffPointBox.size()));
        return RC_Error;
    }
    for (size_t k = 0; k < diffPointBox.size(); ++k) {
        MotionObj &box = diffPointBox[k];
        if (!IsValidBox(box)) {
            continue;
        }
        // The difference pixels give the position and the flow box gives the motion: vx = 3 and vy
        // = 4 make a norm of 5.
        box.vx = motionObjs[k].vx;
        box.vy = motionObjs[k].vy;
        box.norm = std::sqrt(box.vx * box.vx + box.vy * box.vy);
        QLOGD_FN("Process", "obj xmin: %d, ymin: %d, xmax: %d, ymax: %d, vx : %f, vy : %f, norm: %f", box.xmin,
                 box.ymin, box.xmax, box.ymax, box.vx, box.vy, box.norm);
    }
    // Has to follow the loop above: after merging and sorting, index k no longer leads to the flow
    // box that supplied the velocity.
    Utils::MergeBox(diffPointBox);
    std::sort(diffPointBox.begin(), diffPointBox.end(),
              [](const MotionObj &a, const MotionObj &b) { return a.norm > b.norm; });

    const size_t considered = std::min(diffPointBox.size(), kMaxObjects);
    for (size_t k = 0; k < considered; ++k) {
        MotionObj &box = diffPointBox[k];
        if (!IsValidBox(box)) {
            continue;
        }
        if (box.norm < kMinOutputNorm) {
            // Every box after this one is at most as fast, so the search can end instead of
            // skipping on.
            break;
        }
        // Half-resolution to full-resolution pixels, so 80 to 120 becomes 160 to 240. This must
        // precede the mapping, which expects full-resolution bounds.
        box.xmin *= 2;
        box.ymin *= 2;
        box.xmax *= 2;
        box.ymax *= 2;
        // Found in the previous frame's geometry, reported on the current
        // frame; an object the camera has left behind is no longer in it.
        if (!MapBoxToCurrentFrame(md->prevToCur, md->img->width, md->img->height, box)) {
            continue;
        }
        md->motionObjList.push_back(box);
    }
    return RC_OK;
}

// ---- Per-frame driver ----

void ModProcess::JoinDiffTaskOnFailure()
{
    // Called on failures of the flow branch while the worker may still be using this object's
    // buffers. Its result is only logged, since the frame has already failed and the caller
    // returns its own error.
    calImgDiffTask->WaitFinish();
    if (calImgDiffTask->GetResult() != RC_OK) {
        QLOGE_FN("Process", "calImgDiffTask failed!");
    }
}

// Describes the stored picture as packed half-resolution rows, the stride being equal to the
// width. The capacity noted here is the limit that the copy in the next successful Process call is
// checked against.
void ModProcess::StorePreFrameGeometry()
{
    MetaData *md = mMetaData;
    md->preFrame.capacity = md->preFrameDs.size;
    md->preFrame.width = md->img->width / 2;
    md->preFrame.strideWidth = md->img->width / 2;
    md->preFrame.height = md->img->height / 2;
    md->preFrame.strideHeight = md->img->height / 2;
    std::memcpy(md->preFrame.extra, md->img->extra, sizeof(md->preFrame.extra));
}

KRetCode ModProcess::Process()
{
    QLOGD("Process enter");
    StepTimer total("__ModProcess__");
    MetaData *md = mMetaData;
    // Results are emptied before anything can fail, so an early return never leaves objects of an
    // earlier frame in the metadata.
    md->resultValid = false;
    md->motionObjList.clear();

    // Tested before the image pointer, so bypass works without an image.
    if (md->byPassProcess != 0) {
        QLOGD("byPass Process");
        md->motionObjList.push_back(kBypassBox);
        md->resultValid = true;
        total.Done();
        return RC_OK;
    }
    if (md->img == nullptr) {
        QLOGE("Input param error, img = %p", static_cast<void *>(md->img));
        return RC_Error;
    }
    const int32_t halfW = md->img->width / 2;
    const int32_t halfH = md->img->height / 2;

    if (md->firstFrame) {
        QLOGD("A minimum of two frames is required");
        md->preFrame.capacity = md->preFrameDs.size;
        StorePreFrameGeometry();
        if (memcpy_s(md->preFrame.data, md->preFrameDs.size, md->preFrameDs.data, md->preFrameDs.size) != 0) {
            QLOGE("memcpy_s failed");
            return RC_Error;
        }
        // Cleared only after the copy has succeeded; otherwise the next call tries again to store
        // a first frame. This call returns RC_OK with resultValid still false, as there is nothing
        // to compare yet.
        md->firstFrame = false;
        total.Done();
        return RC_OK;
    }

    const bool noDepth = md->depth == nullptr || md->depth->depthFlag == 0;
    if (noDepth || !(md->zoomRatio <= mDepthZoomLimit)) {
        QLOGD("Depth data valid");
    }

    // The flow boxes index the difference images directly: the flow grid must
    // be the half-resolution grid, and that grid must fit the stage's buffers.
    if (md->of.height != halfH || md->of.width != halfW || md->of.stride < md->of.width ||
        static_cast<int64_t>(halfW) * halfH > kHalfPixels) {
        QLOGE("flow grid %d x %d (stride %d) does not match the image grid %d x %d", md->of.width, md->of.height,
              md->of.stride, halfW, halfH);
        return RC_Error;
    }

    // Started only after the grid check, which bounds the rows and columns the worker hands to the
    // DSP. Once it is submitted, each return below must come after a wait on the task, because the
    // worker uses this object and the next frame replaces the task.
    calImgDiffTask.reset(new (std::nothrow) Nyx::CTask<KRetCode>(&ModProcess::CreateThreadSourceFrameCalDiff, this));
    if (calImgDiffTask == nullptr) {
        QLOGE("create calImgDiffTask failed");
        return RC_Error;
    }
    calImgDiffTask->Submit();

    mFlowGrayMask.len = 0;
    {
        StepTimer step("__OTSU__");
        if (OtsuNeon(&md->of, kFlowHistogramBins) != RC_OK) {
            JoinDiffTaskOnFailure();
            QLOGE("Ostu failed.");
            return RC_Error;
        }
        step.Done();
    }

    mFlowMask.len = 0;
    {
        StepTimer step("Morphology_mFlowGrayMask");
        mFlowInParams.src = mFlowGrayMask.data;
        mFlowInParams.srcLen = kDspLen;
        mFlowInParams.width = md->of.width;
        mFlowInParams.height = md->of.height;
        // The width and not of.stride, because OtsuNeon wrote the mask without padding.
        mFlowInParams.stride = md->of.width;
        mFlowOutParams.dst = mFlowMask.data;
        mFlowOutParams.dstLen = kDspLen;
        mFlowOutParams.tmp = mTmpFlowDiff;
        mFlowOutParams.tmpLen = kDspLen;
        mFlowOutParams.width = md->of.width;
        mFlowOutParams.height = md->of.height;
        mFlowOutParams.stride = md->of.width;
        int ret = RunDspTask("MOJDspAlgo_Process", dspHandle,
                             static_cast<const MOJDspAlgo_ProcessInParams *>(&mFlowInParams),
                             static_cast<const MOJDspAlgo_ProcessOutParms *>(&mFlowOutParams));
        if (ret != 0) {
            JoinDiffTaskOnFailure();
            QLOGE("dsp process erode mFlowGrayMask function failedfailed, ret = %x", ret);
            return RC_Error;
        }
        step.Done();
    }
    mFlowMask.len = mFlowGrayMask.len;
    if (md->enableSaveOfMask != 0) {
        Dump("ofMask", mFlowMask.data, md->of.height, md->of.width);
    }

    {
        StepTimer step("CalcConnectComponent");
        // Only the set pixels are labelled; the flow boxes read the labels
        // through the same mask.
        if (Utils::CalcConnectComponentOnMask(mFlowMask.data, md->of.height, md->of.width, mParent, mRank) != RC_OK) {
            JoinDiffTaskOnFailure();
            QLOGE("Utils::CalcConnectComponent failed.");
            return RC_Error;
        }
        step.Done();
    }

    // The flow boxes need only the labels and the flow, so they are built
    // while the difference branch may still be running; their result is
    // acted on after the join, in the order the steps are defined. The
    // extraction's timer and trace section span the join.
    std::vector<MotionObj> motionObjs;
    {
        StepTimer extraction("GenBoxAndCalcVelocity");
        const KRetCode flowBoxes = GenFlowBoxes(motionObjs);

        // The join comes before flowBoxes is examined, so a failure of the worker is reported
        // first, and no path leaves with the worker running.
        calImgDiffTask->WaitFinish();
        if (calImgDiffTask->GetResult() != RC_OK) {
            QLOGE("pthread run failed");
            return RC_Error;
        }

        if (flowBoxes != RC_OK) {
            QLOGE("Utils::GenBoxAndCalcVelocity failed.");
            md->motionObjList.clear();
            return RC_Error;
        }
        if (ExtractObjects(motionObjs) != RC_OK) {
            md->motionObjList.clear();
            return RC_Error;
        }
        extraction.Done();
    }

    md->resultValid = true;
    // The worker reads preFrame in CalcGrayDiff, so it may be overwritten only after the join.
    // Frames that failed earlier never get here and keep the older picture as the reference.
    if (memcpy_s(md->preFrame.data, md->preFrame.capacity, md->preFrameDs.data, md->preFrameDs.size) != 0) {
        QLOGE("memcpy_s failed");
        return RC_Error;
    }
    StorePreFrameGeometry();
    md->preCameraState = md->cameraState;

    if (md->enableDumpDrawBox != 0) {
        const int32_t w = md->img->width;
        const int32_t h = md->img->height;
        // Draws the flow boxes and not the reported objects, doubling position and size to full
        // resolution. It writes into the caller's image, and so comes after all processing of the
        // frame.
        for (const MotionObj &box : motionObjs) {
            Vex::DrawRectangle(md->img->data, w, h, 2 * box.xmin, 2 * box.ymin, 2 * (box.xmax - box.xmin),
                               2 * (box.ymax - box.ymin), 0, 255, 125);
        }
    }
    total.Done();
    return RC_OK;
}

} // namespace QOCF
