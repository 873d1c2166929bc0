// The five exported functions: argument checks, the global bypass switch,
// the trace and timer brackets, and the handle bookkeeping around
// CMotionObjDetAlgo.

#include <cstddef>
#include <cstdlib>
#include <new>

#include "algo/AlgoSessionOption.h"
#include "algo/BaseAlgo.h"
#include "algo/MotionObjDetAlgo.h"
#include "algo/StageFactory.h"
#include "config/Properties.h"
#include "infra/log/Log.h"
#include "infra/timer/Timer.h"
#include "interface/FrameGeometry.h"
#include "interface/HandleRegistry.h"
#include "interface/RetCode.h"
#include "qomod/QoMod.h"

#undef LOG_TAG
#define LOG_TAG "MotionObjDetInterface"

using QOCF::CMotionObjDetAlgo;
using QOCF::FindHandle;
using QOCF::HandleKind;

namespace {

constexpr const char *kVersion = "QoMod V1.0.0";

// Bytes of MotionObjDetAlgoProcessParam up to the end of the output part.
constexpr uint64_t kProcessParamOutputEnd =
    offsetof(MotionObjDetAlgoProcessParam, output) + sizeof(MotionObjDetOutput);

bool BypassOn()
{
    return Vex::GetProperty(Vex::kBypassPropertyName);
}

// Logs why a handle cannot be used as an instance; RC_OK when it can.
KRetCode CheckInstanceHandle(const char *fn, const void *handle)
{
    switch (FindHandle(handle)) {
        case HandleKind::Instance:
            return RC_OK;
        case HandleKind::Placeholder:
            QLOGE_FN(fn, "handle %p is a bypass placeholder, not an instance (bypass is off now)", handle);
            return RC_InvalidArgument;
        case HandleKind::None:
        default:
            QLOGE_FN(fn, "handle %p is not a live handle of this library", handle);
            return RC_InvalidArgument;
    }
}

KRetCode CheckInitParam(const MotionObjDetAlgoInitParam *param)
{
    if (param->pAllocator == nullptr || param->configPath == nullptr) {
        QLOGE("pAllocator = %p, configPath = %p", param->pAllocator, static_cast<const void *>(param->configPath));
        return RC_NullPointer;
    }
    return RC_OK;
}

KRetCode CheckProcessParam(const MotionObjDetAlgoProcessParam *param)
{
    const MotionObjDetImage *img = param->input.img;
    if (img == nullptr || img->data == nullptr) {
        QLOGE("inputImg null. img = %p, img.data = %p", static_cast<const void *>(img), static_cast<void *>(nullptr));
        return RC_NullPointer;
    }
    const MotionObjDetFlow *of = param->input.of;
    if (of == nullptr || of->flow == nullptr || of->confidence == nullptr) {
        QLOGE("param->input.of = %p, param->input.of->flow = %p, param->input.of->confidence = %p",
              static_cast<const void *>(of), of != nullptr ? static_cast<const void *>(of->flow) : nullptr,
              of != nullptr ? of->confidence : nullptr);
        return RC_NullPointer;
    }
    const MotionObjDetDepth *depth = param->depth;
    if (depth == nullptr || depth->alignedDepthData == nullptr) {
        QLOGE("param->depth = %p, param->depth->alignedDepthData = %p", static_cast<const void *>(depth),
              depth != nullptr ? depth->alignedDepthData : nullptr);
        return RC_NullPointer;
    }
    return RC_OK;
}

// Process step "reset of the instance state".
KRetCode ResetInstanceState(CMotionObjDetAlgo *obj, KRetCode onSuccess)
{
    if (obj->ResetState() != RC_OK) {
        QLOGE_FN("MotionObjDetAlgoProcess", "MotionObjDetAlgo->ResetState() failed.");
        return RC_Error;
    }
    return onSuccess;
}

KRetCode InitImpl(void **algo, MotionObjDetAlgoInitParam *param, uint64_t sizeofParam)
{
    const char *fn = "MotionObjDetAlgoInit";
    if (BypassOn()) {
        if (algo == nullptr) {
            // Nowhere to store the placeholder.
            QLOGE_FN(fn, "algo = %p", static_cast<void *>(algo));
            return RC_InvalidArgument;
        }
        *algo = std::malloc(1);
        KRetCode ret = RC_OK;
        if (*algo == nullptr) {
            QLOGE_FN(fn, "malloc handle failed");
            ret = RC_NullPointer;
        } else {
            QOCF::RegisterHandle(*algo, HandleKind::Placeholder);
        }
        QLOGI_FN(fn, "property = %s has set, *algo = %p", Vex::kBypassPropertyName, *algo);
        return ret;
    }

    if (algo == nullptr || param == nullptr || sizeofParam != sizeof(MotionObjDetAlgoInitParam)) {
        QLOGE_FN(fn, "algo = %p, param = %p, sizeofParam = %d, sizeof(MotionObjDetAlgoInitParam) = %d",
                 static_cast<void *>(algo), static_cast<void *>(param), static_cast<int>(sizeofParam),
                 static_cast<int>(sizeof(MotionObjDetAlgoInitParam)));
        return RC_InvalidArgument;
    }
    QLOGI_FN(fn, "MotionObjDetAlgoInit enter");
    *algo = nullptr;
    QOCF::ShowVersion();

    if (CheckInitParam(param) != RC_OK) {
        QLOGE_FN(fn, "CheckInit Failed! ret = %s", RetCodeToStr(RC_NullPointer));
        return RC_InvalidArgument;
    }

    QOCF::AlgoSessionOption option = QOCF::MakeDefaultSessionOption();
    auto *obj = new (std::nothrow) CMotionObjDetAlgo(option, QOCF::DefaultStageFactory());
    if (obj == nullptr) {
        QLOGE_FN(fn, "new handle failed!");
        return RC_NullPointer;
    }

    KRetCode ret;
    {
        Vex::ScopedTrace trace("MotionObjDetAlgoInit");
        Vex::Timer timer("MotionObjDetInterface", Vex::TIMER_US);
        timer.Start("MotionObjDetAlgoInit");
        ret = obj->Init(param);
        if (ret == RC_OK) {
            timer.Stop();
        }
    }
    if (ret == RC_OK) {
        try {
            QOCF::RegisterHandle(obj, HandleKind::Instance);
        } catch (...) {
            QLOGE_FN(fn, "handle registration failed");
            obj->Deinit();
            delete obj;
            return RC_InitFailed;
        }
        *algo = obj;
        QLOGI_FN(fn, "MotionObjDetAlgoInit success, *algo = %p", *algo);
        return RC_OK;
    }
    QLOGE_FN(fn, "algo Init failed! ret = %s", RetCodeToStr(ret));
    delete obj;
    return RC_InitFailed;
}

KRetCode ProcessImpl(void *algo, MotionObjDetAlgoProcessParam *param, uint64_t sizeofParam)
{
    const char *fn = "MotionObjDetAlgoProcess";
    QLOGD_FN(fn, "MotionObjDetAlgoProcess enter, algo = %p, param = %p", algo, static_cast<void *>(param));

    if (BypassOn()) {
        if (algo != nullptr && param != nullptr) {
            // Either kind of live handle gets the fixed answer: nothing is
            // called through it.
            if (FindHandle(algo) == HandleKind::None) {
                QLOGE_FN(fn, "handle %p is not a live handle of this library", algo);
                return RC_InvalidArgument;
            }
            if (sizeofParam < kProcessParamOutputEnd) {
                QLOGE_FN(fn, "param = %p, sizeofParam = %d is too small for the output part (%d bytes)",
                         static_cast<void *>(param), static_cast<int>(sizeofParam),
                         static_cast<int>(kProcessParamOutputEnd));
                return RC_InvalidArgument;
            }
            MotionObjDetOutput &out = param->output;
            out.obj[0].xmin = 160;
            out.obj[0].ymin = 120;
            out.obj[0].xmax = 380;
            out.obj[0].ymax = 360;
            out.obj[0].vx = 3.0f;
            out.obj[0].vy = 4.0f;
            out.obj[0].norm = 5.0f;
            out.obj[0].reserved = 0;
            out.objNum = 1;
            out.valid = 1;
        }
        QLOGI_FN(fn, "property = %s has set", Vex::kBypassPropertyName);
        return RC_OK;
    }

    if (algo == nullptr) {
        QLOGE_FN(fn, "algo = %p", algo);
        return RC_InvalidArgument;
    }
    if (CheckInstanceHandle(fn, algo) != RC_OK) {
        return RC_InvalidArgument;
    }
    auto *obj = static_cast<CMotionObjDetAlgo *>(algo);

    if (param == nullptr || sizeofParam != sizeof(MotionObjDetAlgoProcessParam)) {
        QLOGE_FN(fn, "algo = %p, param = %p, sizeofParam = %d, sizeof(MotionObjDetAlgoProcessParam) = %d", algo,
                 static_cast<void *>(param), static_cast<int>(sizeofParam),
                 static_cast<int>(sizeof(MotionObjDetAlgoProcessParam)));
        return ResetInstanceState(obj, RC_InvalidArgument);
    }
    if (CheckProcessParam(param) != RC_OK) {
        QLOGE_FN(fn, "CheckInit Failed! ret = %s", RetCodeToStr(RC_NullPointer));
        return ResetInstanceState(obj, RC_InvalidArgument);
    }
    if (QOCF::CheckFrameGeometry(param->input.img) != RC_OK) {
        QLOGE_FN(fn, "CheckInit Failed! ret = %s", RetCodeToStr(RC_InvalidArgument));
        return ResetInstanceState(obj, RC_InvalidArgument);
    }

    KRetCode ret;
    {
        Vex::ScopedTrace trace("MotionObjDetAlgoProcess");
        Vex::Timer timer("MotionObjDetInterface", Vex::TIMER_US);
        timer.Start("MotionObjDetAlgoProcess");
        ret = obj->Process(param);
        if (ret == RC_OK) {
            timer.Stop();
        }
    }
    if (ret == RC_OK) {
        QLOGD_FN(fn, "MotionObjDetAlgoProcess success. algo = %p", algo);
        return RC_OK;
    }
    QLOGE_FN(fn, "algo Process failed! ret = %s", RetCodeToStr(ret));
    // The frame produced no result: a caller reusing its record must not
    // read the previous frame's objects as this frame's.
    param->output.valid = 0;
    param->output.objNum = 0;
    return ResetInstanceState(obj, RC_OK);
}

KRetCode ResetImpl(void *algo)
{
    const char *fn = "MotionObjDetAlgoReset";
    QLOGI_FN(fn, "MotionObjDetAlgoReset enter, algo = %p", algo);
    if (algo == nullptr) {
        QLOGE_FN(fn, "alog = %p", algo);
        return RC_InvalidArgument;
    }
    if (BypassOn()) {
        if (FindHandle(algo) == HandleKind::None) {
            QLOGE_FN(fn, "handle %p is not a live handle of this library", algo);
            return RC_InvalidArgument;
        }
        return RC_OK;
    }
    if (CheckInstanceHandle(fn, algo) != RC_OK) {
        return RC_InvalidArgument;
    }
    auto *obj = static_cast<CMotionObjDetAlgo *>(algo);

    KRetCode ret;
    {
        Vex::ScopedTrace trace("MotionObjDetAlgoReset");
        Vex::Timer timer("MotionObjDetInterface", Vex::TIMER_US);
        timer.Start("MotionObjDetAlgoReset");
        ret = obj->Reset();
        if (ret == RC_OK) {
            timer.Stop();
        }
    }
    if (ret == RC_OK) {
        QLOGI_FN(fn, "MotionObjDetAlgoReset success. algo = %p", algo);
        return RC_OK;
    }
    QLOGE_FN(fn, "algo Reset failed! ret = %s", RetCodeToStr(ret));
    return ret;
}

KRetCode DeinitImpl(void **algo)
{
    const char *fn = "MotionObjDetAlgoDeinit";
    if (BypassOn()) {
        if (algo != nullptr && *algo != nullptr) {
            switch (FindHandle(*algo)) {
                case HandleKind::Placeholder:
                    QOCF::UnregisterHandle(*algo);
                    std::free(*algo);
                    *algo = nullptr;
                    break;
                case HandleKind::Instance:
                    // Freeing it as a placeholder would skip its destructor.
                    QLOGE_FN(fn, "handle %p is an instance, not a bypass placeholder: left alive", *algo);
                    return RC_InvalidArgument;
                case HandleKind::None:
                default:
                    QLOGE_FN(fn, "handle %p is not a live handle of this library", *algo);
                    return RC_InvalidArgument;
            }
        }
        QLOGI_FN(fn, "property = %s has set", Vex::kBypassPropertyName);
        return RC_OK;
    }

    if (algo == nullptr) {
        QLOGE_FN(fn, "algo is nullptr");
        return RC_InvalidArgument;
    }
    if (*algo == nullptr) {
        QLOGE_FN(fn, "*algo is nullptr");
        return RC_InvalidArgument;
    }
    if (CheckInstanceHandle(fn, *algo) != RC_OK) {
        return RC_InvalidArgument;
    }
    QLOGI_FN(fn, "MotionObjDetAlgoDeinit enter, handle = %p, *handle = %p", static_cast<void *>(algo), *algo);
    auto *obj = static_cast<CMotionObjDetAlgo *>(*algo);
    {
        Vex::ScopedTrace trace("MotionObjDetAlgoDeinit");
        Vex::Timer timer("MotionObjDetInterface", Vex::TIMER_US);
        timer.Start("MotionObjDetAlgoDeinit");
        obj->Deinit();  // its failures are logged inside; the object goes anyway
        timer.Stop();
    }
    QOCF::UnregisterHandle(obj);
    delete obj;
    *algo = nullptr;
    QLOGI_FN(fn, "MotionObjDetAlgoDeinit success.");
    return RC_OK;
}

} // namespace

// Nothing may be thrown across the exported boundary (a failed allocation of
// a string or a list inside the library ends here as an error code).

extern "C" QOMOD_API KRetCode MotionObjDetAlgoInit(void **algo, MotionObjDetAlgoInitParam *param,
                                                   uint64_t sizeofParam)
{
    try {
        return InitImpl(algo, param, sizeofParam);
    } catch (...) {
        QLOGE("unexpected exception");
        return RC_InitFailed;
    }
}

extern "C" QOMOD_API KRetCode MotionObjDetAlgoProcess(void *algo, MotionObjDetAlgoProcessParam *param,
                                                      uint64_t sizeofParam)
{
    try {
        return ProcessImpl(algo, param, sizeofParam);
    } catch (...) {
        QLOGE("unexpected exception");
        return RC_Error;
    }
}

extern "C" QOMOD_API KRetCode MotionObjDetAlgoReset(void *algo)
{
    try {
        return ResetImpl(algo);
    } catch (...) {
        QLOGE("unexpected exception");
        return RC_Error;
    }
}

extern "C" QOMOD_API KRetCode MotionObjDetAlgoDeinit(void **algo)
{
    try {
        return DeinitImpl(algo);
    } catch (...) {
        QLOGE("unexpected exception");
        return RC_Error;
    }
}

extern "C" QOMOD_API const char *MotionObjDetAlgoGetVersion(void)
{
    return kVersion;
}
