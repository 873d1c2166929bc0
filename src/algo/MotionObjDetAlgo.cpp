/*
 * Runs motion detection frame by frame: it loads the XML configuration, builds three stages that
 * share one metadata record, and drives them in order. The caller's image, flow and depth pointers
 * go into that record, the stages work on it, and the result list is then copied to the caller's
 * output. Init has to succeed before Process, since it creates the stages and their frame buffers.
 * Frames with camera state zero skip the stages, and a long enough run of them resets what the
 * stages remember.
 */
#include "algo/MotionObjDetAlgo.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <new>
#include <utility>

#include "config/XmlConfig.h"
#include "infra/dump/DumpUtils.h"
#include "infra/log/Log.h"
#include "infra/timer/Timer.h"
#include "qomod_platform/fault.h"

#undef LOG_TAG
#define LOG_TAG "CMotionObjDetAlgo"

namespace QOCF {

namespace {

// The frame of this size is drawn and saved with a 512-byte row stride.
constexpr int32_t kPaddedDrawSide = 480;
constexpr int32_t kPaddedDrawStride = 512;

// The memory is uninitialised and has to be released with free. When QOMOD_FAULT is true for the
// name, the caller sees the same null as from a failed malloc.
uint8_t *AllocFrameBuffer(const char *faultName, uint64_t bytes)
{
    if (QOMOD_FAULT(faultName)) {
        return nullptr;
    }
    return static_cast<uint8_t *>(std::malloc(bytes));
}

} // namespace

// Creates no stage yet; CreateAlgoList does that during Init and hands each creator the address of
// mMetaData, so the object must stay at one address while its stages live.
CMotionObjDetAlgo::CMotionObjDetAlgo(const AlgoSessionOption &option, StageFactory factory)
    : CBaseAlgo(option), mFactory(std::move(factory))
{
}

CMotionObjDetAlgo::~CMotionObjDetAlgo()
{
    // The stages point at mMetaData: let them go while it still exists.
    mAlgoList.clear();
    // Normally DeinitAlgo has freed them already; this only closes a leak on
    // an object destroyed without Deinit.
    FreeBuff();
}

KRetCode CMotionObjDetAlgo::Init(MotionObjDetAlgoInitParam *param)
{
    QLOG_ENTER_FUNC("Init");
    if (param == nullptr) {
        QLOGE("param is nullptr");
        return RC_NullPointer;
    }
    KRetCode ret = CBaseAlgo::Init(param->pAllocator);
    if (ret != RC_OK) {
        QLOGE("CBaseAlgo::Init failed");
        return ret;
    }
    ret = InitAlgo(param);
    if (ret != RC_OK) {
        QLOGE("InitAlgo failed");
        return ret;
    }
    return RC_OK;
}

// Settings reach mMetaData before the stages are built, because a stage is handed nothing but that
// record. Failure to load the file ends here, before any stage is created.
KRetCode CMotionObjDetAlgo::InitAlgo(MotionObjDetAlgoInitParam *param)
{
    if (param == nullptr || param->configPath == nullptr) {
        QLOGE("param is nullptr");
        return RC_NullPointer;
    }
    mConfigPath = param->configPath;
    if (GetXMLConfig(mConfigPath, mConfig) != RC_OK) {
        QLOGE("load xml error!");
        return RC_Error;
    }

    mMetaData.byPassRegis = mConfig.byPassRegis;
    mMetaData.byPassOf = mConfig.byPassOf;
    mMetaData.byPassProcess = mConfig.byPassProcess;
    mMetaData.enableDumpDrawOrb = mConfig.enableDumpDrawOrb;
    mMetaData.enableDumpDrawBox = mConfig.enableDumpDrawBox;
    mMetaData.enableSaveDrawDump = mConfig.enableSaveDrawDump;
    mMetaData.enableSaveWarpDump = mConfig.enableSaveWarpDump;
    mMetaData.enableSaveDiff = mConfig.enableSaveDiff;
    mMetaData.enableSaveDiffMask = mConfig.enableSaveDiffMask;
    mMetaData.enableSaveDiffMorpho = mConfig.enableSaveDiffMorpho;
    mMetaData.enableSaveOfPgm = mConfig.enableSaveOfPgm;
    mMetaData.enableSaveOfGray = mConfig.enableSaveOfGray;
    mMetaData.enableSaveOfMask = mConfig.enableSaveOfMask;
    mMetaData.enableSaveOfInput = mConfig.enableSaveOfInput;
    mMetaData.ofHeight = mConfig.ofHeight;
    mMetaData.ofWidth = mConfig.ofWidth;
    mMetaData.minBoxBorder = mConfig.minBoxBorder;
    mMetaData.minDiffPointInBox = mConfig.minDiffPointInBox;
    mMetaData.madThreshold = mConfig.madThreshold;
    mMetaData.dspLibSkel = mConfig.dspLibSkel;
    QLOGD("Mod config param: byPassRegis : %d, byPassOf : %d, saveDrawDump : %d, minBoxBorder : %d.",
          mMetaData.byPassRegis, mMetaData.byPassOf, mMetaData.enableSaveDrawDump, mMetaData.minBoxBorder);

    mAlgoList.clear();
    if (CreateAlgoList() != RC_OK) {
        QLOGE("CreateAlgoList error.");
        return RC_Error;
    }

    for (size_t i = 0; i < mAlgoList.size(); ++i) {
        if (mAlgoList[i]->Init() != RC_OK) {
            QLOGE("Init failed.");
            // Only the stages that came up are taken down, nearest first.
            for (size_t j = i; j-- > 0;) {
                // With a failure at i = 2, j takes 1 and then 0; with i = 0 the body is not
                // entered. The test sees j before the decrement, so the body gets no wrapped
                // index.
                if (mAlgoList[j]->DeInit() != RC_OK) {
                    QLOGE("%s DeInit failed.", mAlgoNames[j].c_str());
                }
            }
            return RC_Error;
        }
    }

    // Every stage is up at this point, so on failure DeinitAlgo can take down the whole list. Its
    // own FreeBuff call then finds the pointers already null, because MallocBuff cleans up after
    // itself.
    if (MallocBuff() != RC_OK) {
        QLOGE("MallocBuff failed.");
        DeinitAlgo();
        return RC_Error;
    }
    return RC_OK;
}

// Fills the list in the order the frame runs it, which is also the order of mAlgoNames. It is all
// or nothing: one stage that cannot be built empties the list again.
KRetCode CMotionObjDetAlgo::CreateAlgoList()
{
    QLOGD("CMotionObjDetAlgo::CreateAlgoList enter.");
    struct Entry {
        const StageFactory::Creator *creator;
        const char *failure;
    };
    const Entry entries[kStageCount] = {
        {&mFactory.createRegis, "CreateAlgoList create ModRegis ptr failed."},
        {&mFactory.createOf, "CreateAlgoList create ModOf ptr failed."},
        {&mFactory.createProcess, "CreateAlgoList create ModProcess ptr failed."},
    };
    for (const Entry &entry : entries) {
        std::shared_ptr<ModBase> stage;
        if (*entry.creator) {
            try {
                stage = (*entry.creator)(&mMetaData);
            } catch (...) {
                // Nothing may be thrown across the exported boundary; a
                // stage that cannot be built counts as not created.
                stage = nullptr;
            }
        }
        if (stage == nullptr) {
            QLOGE("%s", entry.failure);
            mAlgoList.clear();
            return RC_NullPointer;
        }
        mAlgoList.push_back(std::move(stage));
    }
    return RC_OK;
}

// Allocates only the buffers whose pointer is still null, so calling it again keeps existing ones.
// The capacity is set only after a successful allocation, and one failure releases all three
// buffers, including those held before the call.
KRetCode CMotionObjDetAlgo::MallocBuff()
{
    QLOGD("MallocBuff enter");
    if (mMetaData.preFrame.data == nullptr) {
        mMetaData.preFrame.data = AllocFrameBuffer("malloc.preFrame", kPreFrameBytes);
        if (mMetaData.preFrame.data == nullptr) {
            QLOGE("mMetaData.preFrame.data  malloc failed.");
            FreeBuff();
            return RC_Error;
        }
        mMetaData.preFrame.capacity = kPreFrameBytes;
    }
    if (mMetaData.preFrameDs.data == nullptr) {
        mMetaData.preFrameDs.data = AllocFrameBuffer("malloc.preFrameDs", kWorkImageBytes);
        if (mMetaData.preFrameDs.data == nullptr) {
            QLOGE("mMetaData.preFrameDs  malloc failed.");
            FreeBuff();
            return RC_Error;
        }
        mMetaData.preFrameDs.capacity = kWorkImageBytes;
    }
    if (mMetaData.warpImg.data == nullptr) {
        mMetaData.warpImg.data = AllocFrameBuffer("malloc.warpImg", kWorkImageBytes);
        if (mMetaData.warpImg.data == nullptr) {
            QLOGE("metaData->curCmnRgn malloc failed.");
            FreeBuff();
            return RC_Error;
        }
        mMetaData.warpImg.capacity = kWorkImageBytes;
    }
    return RC_OK;
}

// Nulling the pointers allows repeated calls, since free accepts null; a failed allocation,
// DeinitAlgo and the destructor can each come here for the same object.
void CMotionObjDetAlgo::FreeBuff()
{
    std::free(mMetaData.preFrame.data);
    mMetaData.preFrame.data = nullptr;
    mMetaData.preFrame.capacity = 0;
    mMetaData.preFrame.size = 0;
    for (MotionObjDetBuffer *buffer : {&mMetaData.preFrameDs, &mMetaData.warpImg}) {
        std::free(buffer->data);
        buffer->data = nullptr;
        buffer->capacity = 0;
        buffer->size = 0;
    }
}

KRetCode CMotionObjDetAlgo::Process(MotionObjDetAlgoProcessParam *param)
{
    QLOG_ENTER_FUNC("Process");
    if (param == nullptr) {
        QLOGE("param is nullptr");
        return RC_NullPointer;
    }
    KRetCode ret = CBaseAlgo::Process();
    if (ret != RC_OK) {
        QLOGE("CBaseAlgo::Process failed");
        return ret;
    }
    ret = ProcessAlgo(param);
    if (ret != RC_OK) {
        QLOGE("Process Algo failed");
        return ret;
    }
    ret = CBaseAlgo::PostProcess();
    if (ret != RC_OK) {
        QLOGE("CBaseAlgo::PostProcess failed");
        return ret;
    }
    return RC_OK;
}

// Only the pointers are stored, so the image, flow and depth records must stay valid until Process
// returns.
void CMotionObjDetAlgo::SetInpData(const MotionObjDetAlgoProcessParam *param)
{
    QLOGD("CMotionObjDetAlgo::SetInpData enter");
    mMetaData.img = param->input.img;
    mMetaData.inputOf = param->input.of;
    mMetaData.depth = param->depth;
    mMetaData.cameraState = param->cameraState;
    mMetaData.zoomRatio = param->zoomRatio;
}

// A failing stage ends the frame before GetOutData, so param->output is then left as the caller
// passed it, and the stages after the failing one do not run.
KRetCode CMotionObjDetAlgo::ProcessAlgo(MotionObjDetAlgoProcessParam *param)
{
    if (param == nullptr) {
        QLOGE("param is nullptr");
        return RC_NullPointer;
    }
    Vex::ScopedTrace trace("CMotionObjDetAlgo_ProcessAlgo");
    Vex::Timer timer("CMotionObjDetAlgo", Vex::TIMER_US);
    timer.Start("CMotionObjDetAlgo_ProcessAlgo");

    SetInpData(param);
    const MotionObjDetImage *img = mMetaData.img;
    QLOGD("mMetaData.cameraState : %d, zoomRatio : %f, imgHeight : %d, imgWidth : %d, strideHeight : %d, "
          "strideWidth : %d.",
          mMetaData.cameraState, static_cast<double>(mMetaData.zoomRatio), img != nullptr ? img->height : 0,
          img != nullptr ? img->width : 0, img != nullptr ? img->strideHeight : 0,
          img != nullptr ? img->strideWidth : 0);

    if (mMetaData.cameraState != 0) {
        mIdleFrameCount = 0;
        for (const auto &stage : mAlgoList) {
            if (stage->Process() != RC_OK) {
                QLOGE("Process failed.");
                trace.Close();
                return RC_Error;  // the timer is dropped without its line
            }
        }
    } else {
        ++mIdleFrameCount;
        // With the limit of 30, consecutive idle frames 1 to 29 only drop the result, and the 30th
        // resets the stages and sets firstFrame. The count then starts again, so a longer pause
        // resets every 30 frames.
        if (mIdleFrameCount >= mIdleFrameLimit) {
            ResetAlgoState();
            mIdleFrameCount = 0;
        } else {
            // firstFrame is left alone here, so after a short pause detection goes on against the
            // previous frame held from before it.
            mMetaData.resultValid = false;
            mMetaData.motionObjList.clear();
        }
    }

    GetOutData(&param->output);
    timer.Stop();
    trace.Close();

    const MotionObjDetOutput &output = param->output;
    if (output.valid != 0) {
        for (int32_t i = 0; i < output.objNum && i < MOTION_OBJ_MAX_NUM; ++i) {
            QLOGD("MotionObj[i] xmin : %d. ymin : %d, xmax : %d, ymax : %d.", output.obj[i].xmin, output.obj[i].ymin,
                  output.obj[i].xmax, output.obj[i].ymax);
        }
    }
    return RC_OK;
}

// Copies at most MOTION_OBJ_MAX_NUM records and stops at the first one without speed, which relies
// on the list being sorted fastest first. Room permitting, speeds of 5.0, 2.0 and 0 give objNum 2.
// An empty list with resultValid set still yields valid = 1 with objNum = 0.
KRetCode CMotionObjDetAlgo::GetOutData(MotionObjDetOutput *output)
{
    QLOGD("CMotionObjDetAlgo::GetOutData enter");
    output->objNum = 0;
    output->valid = 0;
    if (!mMetaData.resultValid) {
        return RC_OK;
    }
    const std::vector<MotionObj> &list = mMetaData.motionObjList;
    const size_t n = list.size();
    const int32_t m = static_cast<int32_t>(std::min<size_t>(n, MOTION_OBJ_MAX_NUM));
    QLOGD("objNum : %d", m);
    for (int32_t i = 0; i < m; ++i) {
        const MotionObj &r = list[i];
        // A record without speed (below the smallest normal float) ends the list.
        if (std::fabs(r.norm) < FLT_MIN) {
            break;
        }
        MotionObj &o = output->obj[i];
        o.xmin = r.xmin;
        o.ymin = r.ymin;
        o.xmax = r.xmax;
        o.ymax = r.ymax;
        o.vx = r.vx;
        o.vy = r.vy;
        o.norm = r.norm;
        ++output->objNum;
        QLOGD("modOutput.obj[%d] xmin : %d. ymin : %d, xmax : %d, ymax : %d.", i, o.xmin, o.ymin, o.xmax, o.ymax);
    }
    output->valid = mMetaData.resultValid ? 1 : 0;

    if (mMetaData.enableSaveDrawDump != 0) {
        SaveDrawDump(output, n);
    }
    return RC_OK;
}

// Draws straight into the caller's image, so it has to run after the stages have read the frame. A
// 480 x 480 frame uses stride 512 and needs a strideWidth of at least that; other frames use their
// width.
void CMotionObjDetAlgo::SaveDrawDump(const MotionObjDetOutput *output, size_t objectsInList)
{
    MotionObjDetImage *img = mMetaData.img;
    if (img == nullptr || img->data == nullptr) {
        return;
    }
    const int32_t height = img->height;
    const int32_t stride =
        (img->width == kPaddedDrawSide && img->height == kPaddedDrawSide) ? kPaddedDrawStride : img->width;
    // The drawing and the saved length assume rows of `stride` bytes; a frame
    // whose own rows are shorter would be written and read past its end.
    if (stride > img->strideWidth) {
        QLOGE("draw dump skipped: row stride %d is above the frame's strideWidth %d", stride, img->strideWidth);
        return;
    }
    // While firstFrame is set the region may still hold its initial values, minimum 640 and
    // maximum 0, which would give a width of -640.
    if (!mMetaData.firstFrame && mMetaData.enableDumpDrawBox != 0) {
        Vex::DrawRectangle(img->data, stride, height, mMetaData.commonRegionXMin, mMetaData.commonRegionYMin,
                           mMetaData.commonRegionXMax - mMetaData.commonRegionXMin,
                           mMetaData.commonRegionYMax - mMetaData.commonRegionYMin, 0, 255, 0);
    }
    if (output->valid != 0 && mMetaData.enableDumpDrawBox != 0 && objectsInList > 0) {
        for (int32_t i = 0; i < output->objNum; ++i) {
            const MotionObj &o = output->obj[i];
            Vex::DrawRectangle(img->data, stride, height, o.xmin, o.ymin, o.xmax - o.xmin, o.ymax - o.ymin, 255, 0,
                               255);
        }
    }
    // Widened to 64 bits before multiplying, so the product cannot overflow an int32_t; 480 rows
    // of 512 bytes give 368640 bytes.
    const uint64_t bytes = static_cast<uint64_t>(height) * static_cast<uint64_t>(stride) * 3 / 2;
    Vex::SaveBuffToFile(Vex::DumpDir("").c_str(), img->data, static_cast<uint32_t>(height),
                        static_cast<uint32_t>(stride), bytes);
}

KRetCode CMotionObjDetAlgo::Reset()
{
    return ResetAlgo();
}

// A failing stage is only logged and the rest are still reset. motionObjList keeps its old
// entries, but GetOutData ignores them while resultValid is false.
KRetCode CMotionObjDetAlgo::ResetAlgo()
{
    for (size_t i = 0; i < mAlgoList.size(); ++i) {
        if (mAlgoList[i]->Reset() != RC_OK) {
            QLOGE("%s Reset failed.", mAlgoNames[i].c_str());
        }
    }
    mMetaData.resultValid = false;
    mMetaData.firstFrame = true;
    return RC_OK;
}

KRetCode CMotionObjDetAlgo::ResetState()
{
    return ResetAlgoState();
}

// Reached from ResetState and from ProcessAlgo at the idle limit. Unlike ResetAlgo it calls the
// stages' ResetState and also empties motionObjList; firstFrame makes the next active frame start
// without a predecessor.
KRetCode CMotionObjDetAlgo::ResetAlgoState()
{
    for (size_t i = 0; i < mAlgoList.size(); ++i) {
        if (mAlgoList[i]->ResetState() != RC_OK) {
            QLOGE("%s ResetState failed.", mAlgoNames[i].c_str());
        }
    }
    mMetaData.resultValid = false;
    mMetaData.firstFrame = true;
    mMetaData.motionObjList.clear();
    return RC_OK;
}

// Each stage gets its DeInit even when an earlier one fails, and the last failure is the code
// returned. The buffers go after the stages, so a stage may still touch them while it shuts down.
// The stages themselves stay in mAlgoList.
KRetCode CMotionObjDetAlgo::DeinitAlgo()
{
    KRetCode result = RC_OK;
    for (size_t i = 0; i < mAlgoList.size(); ++i) {
        KRetCode ret = mAlgoList[i]->DeInit();
        if (ret != RC_OK) {
            QLOGE("%s DeInit failed.", mAlgoNames[i].c_str());
            result = ret;
        }
    }
    FreeBuff();
    return result;
}

// The base is taken down even if the stages reported an error; if both fail, the base's code is
// the one returned.
KRetCode CMotionObjDetAlgo::Deinit()
{
    QLOG_ENTER_FUNC("Deinit");
    KRetCode ret = DeinitAlgo();
    if (ret != RC_OK) {
        QLOGE("DeinitAlgo Algo failed");
    }
    KRetCode baseRet = CBaseAlgo::Deinit();
    if (baseRet != RC_OK) {
        QLOGE("CBaseAlgo::Deinit failed");
        ret = baseRet;
    }
    return ret;
}

} // namespace QOCF
