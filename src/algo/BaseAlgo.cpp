/*
 * Builds the compute session from the stored options during Init and releases its runtime in the
 * destructor. A flag that is set only after a successful build links the two: a failed Init can be
 * tried again, and an object without a session releases nothing. Process, PostProcess and Deinit
 * just log and succeed here.
 */
#include "algo/BaseAlgo.h"

#include "dsp/NyxSession.h"
#include "infra/log/Log.h"
#include "infra/safe/SecureFunc.h"

#undef LOG_TAG
#define LOG_TAG "CBaseAlgo"

namespace QOCF {

AlgoSessionOption MakeDefaultSessionOption()
{
    AlgoSessionOption option;
    option.name = "QoMod";
    option.setting0 = 0;
    option.setting1 = 7;
    option.setting2 = 4;
    option.setting3 = 2;
    option.secondName.clear();
    option.secondFlag0 = true;
    option.secondFlag1 = false;
    option.runInline = false;
    option.dspStubPath = Nyx::DspStubPathSetting();
    return option;
}

CBaseAlgo::CBaseAlgo(const AlgoSessionOption &option) : mSessionOption(option) {}

CBaseAlgo::~CBaseAlgo()
{
    if (mSessionBuilt) {
        Nyx::UninitRuntime(Nyx::GetSession());
        mSessionBuilt = false;
    }
}

KRetCode CBaseAlgo::Init(const void *allocator)
{
    QLOG_ENTER_FUNC("Init");
    // Null leaves the stored bytes as they are; otherwise the source must have kAllocatorBytes
    // readable bytes.
    if (allocator != nullptr) {
        memcpy_s(mAllocator, sizeof(mAllocator), allocator, kAllocatorBytes);
    }
    if (SetUp() != RC_OK) {
        QLOGE("SetUp Failed");
        return RC_Error;
    }
    return RC_OK;
}

KRetCode CBaseAlgo::SetUp()
{
    if (mSessionBuilt) {
        QLOGD_FN("SetUp", "Seesion Had built");
        return RC_OK;
    }
    if (Nyx::Build(mSessionOption) != RC_OK) {
        QLOGE_FN("SetUp", "Session Build failed!");
        return RC_Error;
    }
    mSessionBuilt = true;
    QLOGD_FN("SetUp", "Seesion built Success");
    return RC_OK;
}

KRetCode CBaseAlgo::Process()
{
    QLOG_ENTER_FUNC("Process");
    return RC_OK;
}

KRetCode CBaseAlgo::PostProcess()
{
    QLOG_ENTER_FUNC("PostProcess");
    return RC_OK;
}

// The session stays built, so a later Init takes the early return in SetUp.
KRetCode CBaseAlgo::Deinit()
{
    QLOG_ENTER_FUNC("Deinit");
    return RC_OK;
}

} // namespace QOCF
