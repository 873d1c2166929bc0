/*
 * Computes the optical flow from the previous half-resolution frame to the registered image on the
 * EVA engine and publishes it in the shared metadata. Init opens a session, resolves the settings
 * by name, creates the flow feature, allocates its buffers and starts the session; Process needs
 * all of that unless the flow is bypassed. Each engine run works on copies of both images and
 * publishes pointers to the engine's output, so a flow lasts only until the next run or DeInit. In
 * bypass mode the caller's flow record is copied instead.
 */
#include "algo/of/ModOf.h"

#include <algorithm>
#include <string>

#include "infra/dump/DumpUtils.h"
#include "infra/log/Log.h"
#include "infra/safe/SecureFunc.h"
#include "infra/timer/Timer.h"

#undef LOG_TAG
#define LOG_TAG "ModOf"

namespace QOCF {

// The position of a name decides where its value goes: SetEvaOfConfig fills sInitConfigs by the
// same number. Moving ICONFIG_REF_IMAGE_INFO from index 2, for example, would give another setting
// the pointer to sRefImageInfo.
const char *const ModOf::kInitConfigNames[kInitConfigCount] = {
    "ICONFIG_ACTUAL_FPS",       "ICONFIG_OPERATIONAL_FPS",    "ICONFIG_REF_IMAGE_INFO",
    "ICONFIG_CUR_IMAGE_INFO",   "ICONFIG_AM_FILTER_CONFIG",   "ICONFIG_CONF_OUTPUT_ENABLE",
    "ICONFIG_SLIC_OUTPUT_ENABLE", "ICONFIG_MV_PACK_FORMAT",   "ICONFIG_OF_DIRECTION",
};

// Tied by position to sFrameConfigs[0] to [12] in the same way; a name added in the middle shifts
// every value after it.
const char *const ModOf::kFrameConfigNames[kFrameConfigCount] = {
    "FCONFIG_AM_FILTER_ENABLE",  "FCONFIG_HOLE_FILL_ENABLE", "FCONFIG_HOLE_FILL_CONFIG", "FCONFIG_P1_CONFIG",
    "FCONFIG_P2_CONFIG",         "FCONFIG_CENSUS_CONFIG",    "FCONFIG_CONF_WEIGHT",      "FCONFIG_DS_THRESH",
    "FCONFIG_FLATNESS_THRESH",   "FCONFIG_FLATNESS_OVERRIDE", "FCONFIG_MV_VAR_THRESH",   "FCONFIG_MV_CAND_PRUN",
    "FCONFIG_DS4_MAX_OVERWRITE",
};

ModOf::ModOf(MetaData *metaData) : ModBase(metaData)
{
    for (evaConfig &c : sInitConfigs) {
        c.nIndex = EVA_CONFIG_INDEX_UNSET;
        c.eType = EVA_CONFIG_TYPE_DEFAULT;
    }
    for (evaConfig &c : sFrameConfigs) {
        c.nIndex = EVA_CONFIG_INDEX_UNSET;
        c.eType = EVA_CONFIG_TYPE_DEFAULT;
    }
    QLOGD_FN("ModOf", "Enter ModOf");
}

ModOf::~ModOf()
{
    QLOGD_FN("~ModOf", "Enter ModOf");
}

// Returns RC_Error even when the deletion succeeds, because Init uses it as the last step of its
// failure paths and returns its result directly.
KRetCode ModOf::DeleteSession()
{
    if (evaDeleteSession(hSession) != EVA_SUCCESS) {
        QLOGE("evaDeleteSession failed.");
    }
    return RC_Error;
}

// Queries the image layouts, sets the member values and then links them into the two lists. The
// lists hold addresses of members of this object, so it must stay in place while the engine uses
// them.
KRetCode ModOf::SetEvaOfConfig()
{
    QLOGD("nWidth : %u, nHeight : %u.", kEvaWidth, kEvaHeight);
    if (evaQueryImageInfo(EVA_COLORFORMAT_GRAY_8BIT, kEvaWidth, kEvaHeight, &sRefImageInfo) != EVA_SUCCESS ||
        evaQueryImageInfo(EVA_COLORFORMAT_GRAY_8BIT, kEvaWidth, kEvaHeight, &sCurImageInfo) != EVA_SUCCESS) {
        QLOGE("evaQueryImageInfo failed.");
        return RC_Error;
    }

    mActualFps = 30;
    mOperationalFps = 30;
    // The local arrays here only supply initial values. The lists store pointers, so the data has
    // to live in members that outlast this function.
    const int32_t am[5] = {128, 0, 0, 0, 0};
    std::copy(am, am + 5, mAmFilterConfig);
    mConfOutputEnable = true;
    mSlicOutputEnable = true;
    mMvPackFormat = 1;
    mOfDirection = 1;
    mAmFilterEnable = false;
    mHoleFillEnable = false;
    const int32_t holeFill[4] = {128, 128, 1, 0};
    std::copy(holeFill, holeFill + 4, mHoleFillConfig);
    const int32_t p1[6] = {1, 11, 10, 22, 8, 2};
    std::copy(p1, p1 + 6, mP1Config);
    const int32_t p2[4] = {1, 33, 22, 63};
    std::copy(p2, p2 + 4, mP2Config);
    const int32_t census[4] = {0, 0, 0, 0};
    std::copy(census, census + 4, mCensusConfig);
    const int32_t weight[4] = {14, 7, 7, 4};
    std::copy(weight, weight + 4, mConfWeight);
    mDsThresh = 1;
    mFlatnessThresh = 4;
    mFlatnessOverride = 0;
    mMvVarThresh = 1;
    mMvCandPrun = 0;
    mDs4MaxOverwrite = false;

    sInitConfigList.nConfigs = kInitConfigCount;
    sInitConfigList.pConfigs = sInitConfigs;
    if (evaOFQueryConfigIndices(kInitConfigNames, &sInitConfigList) != EVA_SUCCESS) {
        QLOGE("evaOFQueryConfigIndices failed.");
        return RC_Error;
    }
    sInitConfigs[0].uValue.u32 = mActualFps;
    sInitConfigs[1].uValue.u32 = mOperationalFps;
    sInitConfigs[2].uValue.ptr = &sRefImageInfo;
    sInitConfigs[3].uValue.ptr = &sCurImageInfo;
    sInitConfigs[4].uValue.ptr = mAmFilterConfig;
    sInitConfigs[5].uValue.b = mConfOutputEnable ? 1 : 0;
    sInitConfigs[6].uValue.b = mSlicOutputEnable ? 1 : 0;
    sInitConfigs[7].uValue.ptr = &mMvPackFormat;
    sInitConfigs[8].uValue.ptr = &mOfDirection;

    // This second list goes to evaOF_Sync with every engine run, while the first is used once per
    // Init, by evaInitOF.
    sFrameConfigList.nConfigs = kFrameConfigCount;
    sFrameConfigList.pConfigs = sFrameConfigs;
    if (evaOFQueryConfigIndices(kFrameConfigNames, &sFrameConfigList) != EVA_SUCCESS) {
        QLOGE("evaOFQueryConfigIndices failed.");
        return RC_Error;
    }
    sFrameConfigs[0].uValue.b = mAmFilterEnable ? 1 : 0;
    sFrameConfigs[1].uValue.b = mHoleFillEnable ? 1 : 0;
    sFrameConfigs[2].uValue.ptr = mHoleFillConfig;
    sFrameConfigs[3].uValue.ptr = mP1Config;
    sFrameConfigs[4].uValue.ptr = mP2Config;
    sFrameConfigs[5].uValue.ptr = mCensusConfig;
    sFrameConfigs[6].uValue.ptr = mConfWeight;
    sFrameConfigs[7].uValue.u8 = mDsThresh;
    sFrameConfigs[8].uValue.u8 = mFlatnessThresh;
    sFrameConfigs[9].uValue.u8 = mFlatnessOverride;
    sFrameConfigs[10].uValue.u8 = mMvVarThresh;
    sFrameConfigs[11].uValue.ptr = &mMvCandPrun;
    sFrameConfigs[12].uValue.b = mDs4MaxOverwrite ? 1 : 0;
    return RC_OK;
}

// Each step needs the ones before it, and a failure undoes the finished steps in reverse order. A
// session that did not start is deleted without being stopped.
KRetCode ModOf::Init()
{
    QLOGD("Enter ModOf::Init");
    hSession = evaCreateSession(nullptr, nullptr, nullptr);
    if (hSession == nullptr) {
        QLOGE("evaCreateSession failed");
        return RC_Error;
    }
    if (SetEvaOfConfig() != RC_OK) {
        QLOGE("SetEvaOfConfig failed.");
        return DeleteSession();
    }

    QLOGD("sInitConfigList.pConfigs[0] ICONFIG_ACTUAL_FPS = %u", sInitConfigs[0].uValue.u32);
    QLOGD("sInitConfigList.pConfigs[1] ICONFIG_OPERATIONAL_FPS = %u", sInitConfigs[1].uValue.u32);
    QLOGD("sInitConfigList.pConfigs[2] ICONFIG_REF_IMAGE_INFO = %p", sInitConfigs[2].uValue.ptr);
    QLOGD("sInitConfigList.pConfigs[3] ICONFIG_CUR_IMAGE_INFO = %p", sInitConfigs[3].uValue.ptr);
    QLOGD("sInitConfigList.pConfigs[4] ICONFIG_AM_FILTER_CONFIG = %p", sInitConfigs[4].uValue.ptr);
    QLOGD("sInitConfigList.pConfigs[5] ICONFIG_CONF_OUTPUT_ENABLE = %d", sInitConfigs[5].uValue.b);
    QLOGD("sInitConfigList.pConfigs[6] ICONFIG_SLIC_OUTPUT_ENABLE = %d", sInitConfigs[6].uValue.b);
    QLOGD("sInitConfigList.pConfigs[7] ICONFIG_MV_PACK_FORMAT = %p", sInitConfigs[7].uValue.ptr);
    QLOGD("sInitConfigList.pConfigs[8] ICONFIG_OF_DIRECTION = %p", sInitConfigs[8].uValue.ptr);
    QLOGD("hSession = %p, &sInitConfigList = %p, &sOfOutBuffReq = %p.", hSession,
          static_cast<void *>(&sInitConfigList), static_cast<void *>(&sOfOutBuffReq));

    // Also fills sOfOutBuffReq with the output sizes, which is why the buffers can only be
    // allocated after this call.
    hOf = evaInitOF(hSession, &sInitConfigList, &sOfOutBuffReq, nullptr, nullptr);
    if (hOf == nullptr) {
        QLOGE("evaInitOF failed.");
        return DeleteSession();
    }

    if (EvaAllocBuff() != RC_OK) {
        QLOGE("EvaAllocBuff failed.");
        if (EvaFreeBuff() != RC_OK) {
            QLOGE("EvaFreeBuff failed");
        }
        if (evaDeInitOF(hOf) != EVA_SUCCESS) {
            QLOGE("evaDeInitOF failed.");
        }
        return DeleteSession();
    }

    if (evaStartSession(hSession) != EVA_SUCCESS) {
        QLOGE("evaStartSession failed.");
        if (EvaFreeBuff() != RC_OK) {
            QLOGE("EvaFreeBuff failed");
        }
        if (evaDeInitOF(hOf) != EVA_SUCCESS) {
            QLOGE("evaDeInitOF failed.");
        }
        return DeleteSession();
    }
    return RC_OK;
}

// Allocates two input images and four output maps. After the first failure ok stays false, the
// remaining allocations are skipped and those made so far are freed again, so the caller gets six
// buffers or none.
KRetCode ModOf::EvaAllocBuff()
{
    if (hSession == nullptr || hOf == nullptr) {
        QLOGE("Need init before EvalAllocBuff., hSession = %p, hOf = %p", hSession, hOf);
        return RC_Error;
    }
    bool ok = true;
    sRefImage.sImageInfo = sRefImageInfo;
    if (evaMemAlloc(hSession, sRefImage.sImageInfo.nTotalSize, 0, &sRefImage.pBuffer) != EVA_SUCCESS ||
        sRefImage.pBuffer == nullptr) {
        ok = false;
    } else {
        QLOGD("sRefImage.sImageInfo.nTotalSize : %ld, sRefImage.pBuffer->nSize : %ld.",
              static_cast<long>(sRefImage.sImageInfo.nTotalSize), static_cast<long>(sRefImage.pBuffer->nSize));
    }
    if (ok) {
        sCurImage.sImageInfo = sCurImageInfo;
        if (evaMemAlloc(hSession, sCurImage.sImageInfo.nTotalSize, 0, &sCurImage.pBuffer) != EVA_SUCCESS ||
            sCurImage.pBuffer == nullptr) {
            ok = false;
        } else {
            QLOGD("sCurImage.sImageInfo.nTotalSize : %ld, sCurImage.pBuffer->nSize : %ld.",
                  static_cast<long>(sCurImage.sImageInfo.nTotalSize), static_cast<long>(sCurImage.pBuffer->nSize));
        }
    }
    // The order has to match sOfOutBuffReq.nSizes: entry 0 is the size of the forward motion map,
    // entry 3 that of the backward one.
    evaMem **outputs[4] = {&sOfOutput.pFwdMvMap, &sOfOutput.pFwdSlicMap, &sOfOutput.pFwdConfMap,
                           &sOfOutput.pBwdMvMap};
    for (int i = 0; ok && i < 4; ++i) {
        if (evaMemAlloc(hSession, sOfOutBuffReq.nSizes[i], 0, outputs[i]) != EVA_SUCCESS || *outputs[i] == nullptr) {
            ok = false;
        }
    }
    if (!ok) {
        QLOGE("evaMemAlloc failed");
        EvaFreeBuff();
        return RC_Error;
    }
    return RC_OK;
}

// Needs a live session, because the memory was allocated from it. Goes through all six buffers
// even if one cannot be freed, and nulls each pointer either way, so a second call does not free
// it again.
KRetCode ModOf::EvaFreeBuff()
{
    if (hSession == nullptr) {
        QLOGE("EvaFreeBuff failed, session is nullptr");
        return RC_Error;
    }
    KRetCode ret = RC_OK;
    evaMem **buffers[6] = {&sRefImage.pBuffer,     &sCurImage.pBuffer,       &sOfOutput.pFwdMvMap,
                           &sOfOutput.pFwdSlicMap, &sOfOutput.pFwdConfMap, &sOfOutput.pBwdMvMap};
    for (evaMem **b : buffers) {
        if (*b != nullptr) {
            if (evaMemFree(hSession, *b) != EVA_SUCCESS) {
                QLOGE("evaMemFree failed");
                ret = RC_Error;
            }
            *b = nullptr;
        }
    }
    return ret;
}

// Writes one numbered file per call: height 240, width 320 and count 0 give of_h240_w320_0.pgm.
// The count goes up only after a successful write, and a path that could not be formatted stops
// before writeFlowColor.
KRetCode ModOf::DumpFlow(const int16_t *flow, int32_t width, int32_t height)
{
    char path[512];
    std::string dir = Vex::DumpDir("of");
    if (snprintf_s(path, sizeof(path), sizeof(path) - 1, "%s/of_h%d_w%d_%d.pgm", dir.c_str(), height, width,
                   mDumpCount) < 0 ||
        Vex::writeFlowColor(path, flow, static_cast<uint64_t>(width), static_cast<uint64_t>(height), 0) != 0) {
        QLOGE("writeFlowColor failed.");
        return RC_Error;
    }
    ++mDumpCount;
    return RC_OK;
}

// Copies preFrame into the reference image and warpImg into the current one, which sets the
// direction of the flow. Source rows are packed: for dsW = 320 and a stride of 384, row 2 moves
// from byte 640 to byte 768. Engine pixels beyond dsW x dsH are not written.
KRetCode ModOf::CopyInputs(int32_t dsW, int32_t dsH)
{
    // Rows go to the engine images at their own stride (384 for the
    // 320-pixel images). A half frame larger than the engine image would
    // run past its buffers, or publish a flow area the engine never wrote.
    const uint32_t stride = sRefImage.sImageInfo.nWidthStride[0];
    if (sRefImage.pBuffer == nullptr || sCurImage.pBuffer == nullptr || sRefImage.pBuffer->pAddress == nullptr ||
        sCurImage.pBuffer->pAddress == nullptr || mMetaData->preFrame.data == nullptr ||
        mMetaData->warpImg.data == nullptr) {
        QLOGE("memcpy_s failed");
        return RC_Error;
    }
    if (dsW < 0 || dsH < 0 || static_cast<uint32_t>(dsW) > sRefImage.sImageInfo.nWidth ||
        static_cast<uint32_t>(dsH) > sRefImage.sImageInfo.nHeight) {
        // Both branches fail alike; only the message differs. With an engine width of 320 and a
        // stride of 384, dsW = 400 takes the first and dsW = 350 the second.
        if (dsW >= 0 && static_cast<uint32_t>(dsW) > stride) {
            // A row longer than the engine row: the bounded copy refuses it.
            QLOGE("memcpy_s failed");
        } else {
            QLOGE("dsW : %d, dsH : %d do not fit the engine images of %u x %u.", dsW, dsH,
                  sRefImage.sImageInfo.nWidth, sRefImage.sImageInfo.nHeight);
        }
        return RC_Error;
    }
    const uint8_t *srcData[2] = {mMetaData->preFrame.data, mMetaData->warpImg.data};
    uint8_t *dst[2] = {static_cast<uint8_t *>(sRefImage.pBuffer->pAddress),
                       static_cast<uint8_t *>(sCurImage.pBuffer->pAddress)};
    for (int k = 0; k < 2; ++k) {
        for (int32_t r = 0; r < dsH; ++r) {
            if (memcpy_s(dst[k] + static_cast<size_t>(r) * stride, stride, srcData[k] + static_cast<size_t>(r) * dsW,
                         static_cast<size_t>(dsW)) != 0) {
                QLOGE("memcpy_s failed");
                return RC_Error;
            }
        }
    }
    return RC_OK;
}

// There are three ways through: bypass copies the caller's record, a first frame does nothing, and
// any other frame runs the engine. The bypass test comes first, so a supplied flow is taken even
// on the first frame.
KRetCode ModOf::Process()
{
    QLOGD("Enter ModOf::Process");
    Vex::ScopedTrace trace("ModOf_Process");
    Vex::Timer timer("ModOf");
    timer.Start("ModOf_Process");

    if (mMetaData->byPassOf != 0) {
        QLOGD("ByPass Mod Of.");
        if (mMetaData->inputOf == nullptr) {
            QLOGE("metaData->inputOf is nullptr.");
            return RC_Error;
        }
        // This copies the record, not the flow data: the pointers in it still lead to the caller's
        // memory.
        if (memcpy_s(&mMetaData->of, sizeof(mMetaData->of), mMetaData->inputOf, sizeof(MotionObjDetFlow)) != 0) {
            QLOGE("memcpy_s failed");
            return RC_Error;
        }
        if (mMetaData->enableSaveOfPgm != 0 &&
            DumpFlow(mMetaData->of.flow, mMetaData->of.width, mMetaData->of.height) != RC_OK) {
            return RC_Error;
        }
        timer.Stop();
        return RC_OK;
    }

    // Without a previous frame there is nothing to compare. The call succeeds and leaves
    // mMetaData->of as it was, so its content is not a flow of this frame.
    if (mMetaData->firstFrame) {
        QLOGD("First in, preFrame is null, skip ModOf::Process.");
        timer.Stop();
        return RC_OK;
    }

    if (mMetaData->img == nullptr) {
        QLOGE("metaData->img is nullptr.");
        return RC_Error;
    }
    const int32_t dsW = mMetaData->img->width / 2;
    const int32_t dsH = mMetaData->img->height / 2;
    QLOGD("dsCmnW : %d, dsCmnH : %d, alignedCmnW : %d, alignedCmnH : %d, sOfOutput.pFwdMvMap->nSize : %d", dsW, dsH,
          static_cast<int>(sRefImage.sImageInfo.nWidthStride[0]),
          static_cast<int>(sRefImage.sImageInfo.nAlignedHeight[0]),
          sOfOutput.pFwdMvMap != nullptr ? static_cast<int>(sOfOutput.pFwdMvMap->nSize) : 0);

    if (CopyInputs(dsW, dsH) != RC_OK) {
        return RC_Error;
    }

    {
        Vex::ScopedTrace syncTrace("evaOF_Sync");
        Vex::Timer syncTimer("ModOf");
        syncTimer.Start("evaOF_Sync");
        // The call blocks until the engine is done, so the output maps can be read right after it.
        // The inner scope limits the second timer and trace to this call.
        if (evaOF_Sync(hOf, &sRefImage, &sCurImage, 0, &sOfOutput, &sFrameConfigList) != EVA_SUCCESS) {
            QLOGE("evaOF_Sync failed.");
            return RC_Error;
        }
        syncTimer.Stop();
    }

    const int16_t *flow = static_cast<const int16_t *>(sOfOutput.pFwdMvMap->pAddress);
    // The dump covers the engine's full image size, not dsW x dsH. If it fails, the stage fails
    // before the new flow is published.
    if (mMetaData->enableSaveOfPgm != 0 &&
        DumpFlow(flow, static_cast<int32_t>(sRefImage.sImageInfo.nWidth),
                 static_cast<int32_t>(sRefImage.sImageInfo.nHeight)) != RC_OK) {
        return RC_Error;
    }
    if (mMetaData->enableSaveOfInput != 0) {
        std::string dir = Vex::DumpDir("CmnRgn");
        const evaImage *images[2] = {&sRefImage, &sCurImage};
        for (const evaImage *img : images) {
            const uint32_t h = img->sImageInfo.nAlignedHeight[0];
            const uint32_t w = img->sImageInfo.nWidthStride[0];
            const uint64_t bytes = std::min<uint64_t>(static_cast<uint64_t>(h) * w, img->pBuffer->nSize);
            (void)Vex::SaveBuffToFile(dir.c_str(), img->pBuffer->pAddress, h, w, bytes);
        }
    }

    // Only pointers are handed over: the next evaOF_Sync overwrites the data and EvaFreeBuff ends
    // its life.
    mMetaData->of.flow = static_cast<int16_t *>(sOfOutput.pFwdMvMap->pAddress);
    mMetaData->of.confidence = sOfOutput.pFwdConfMap->pAddress;
    mMetaData->of.height = dsH;
    mMetaData->of.width = dsW;
    // The published stride is the engine image's width, not its padded row stride or dsW: with dsW
    // = 300 and an engine width of 320, readers must step by 320.
    mMetaData->of.stride = static_cast<int32_t>(sRefImage.sImageInfo.nWidth);
    timer.Stop();
    return RC_OK;
}

// Each engine run copies its inputs anew, so no image state needs clearing. mDumpCount runs on,
// which keeps later dumps from reusing earlier file names.
KRetCode ModOf::Reset()
{
    QLOGD("Enter ModOf::Reset");
    return RC_OK;
}

KRetCode ModOf::ResetState()
{
    QLOGD("Enter ModOf::ResetState");
    return RC_OK;
}

// The buffers go first because evaMemFree needs the session, and the session itself goes last. A
// failing step does not stop the next ones, but it turns the result into RC_Error.
KRetCode ModOf::DeInit()
{
    QLOGD("Enter ModOf::DeInit");
    KRetCode ret = EvaFreeBuff();
    if (ret != RC_OK) {
        QLOGE("EvaFreeBuff failed");
    }
    if (evaStopSession(hSession) != EVA_SUCCESS) {
        QLOGE("evaStopSession failed.");
        ret = RC_Error;
    }
    if (evaDeInitOF(hOf) != EVA_SUCCESS) {
        QLOGE("evaDeInitOF failed.");
        ret = RC_Error;
    }
    if (evaDeleteSession(hSession) != EVA_SUCCESS) {
        QLOGE("evaDeleteSession failed.");
        return RC_Error;
    }
    return ret;
}

} // namespace QOCF
