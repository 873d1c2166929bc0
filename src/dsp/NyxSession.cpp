/*
 * Creates the process-wide task session on first use and starts its runtime from an algorithm's
 * options. Build gets the session from GetSession and applies the settings before InitRuntime, so
 * that the pool starts with them. DspStubPathSetting works out a stub library path on its own,
 * while Build uses the path held in its option.
 */
#include "dsp/NyxSession.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "infra/log/Log.h"

#undef LOG_TAG
#define LOG_TAG "MySession"

namespace Nyx {

namespace {

std::mutex gSessionMutex;
std::shared_ptr<ISession> gSession;  // released at process exit
std::atomic<bool> gSessionReady{false};

} // namespace

std::shared_ptr<ISession> GetSession()
{
    // The acquire load pairs with the release store below: a thread that reads true also sees
    // gSession assigned and may read it without the lock.
    if (!gSessionReady.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(gSessionMutex);
        if (!gSessionReady.load(std::memory_order_relaxed)) {
            gSession = CreateSession();
            gSessionReady.store(true, std::memory_order_release);
        }
    }
    return gSession;
}

KRetCode Build(const QOCF::AlgoSessionOption &option)
{
    std::shared_ptr<ISession> session = GetSession();
    if (session == nullptr) {
        QLOGE("Nyx::CreateSession failed!");
        return RC_Error;
    }
    session->SetName(option.name);
    session->SetPoolParams(option.setting1, option.setting2, option.setting3);
    session->SetRunInline(option.runInline);
    if (!option.secondName.empty()) {
        session->SetAuxLibrary(option.secondName, option.secondFlag0, option.secondFlag1);
    }
    session->SetDspStubPath(option.dspStubPath);
    int ret = InitRuntime(session);
    if (ret != 0) {
        QLOGE(" Nyx::InitRuntime failed! ret =%d", ret);
        // A failed InitRuntime still counts as a reference, so it is given back here and the
        // caller owes nothing after RC_Error.
        UninitRuntime(session);
        return RC_Error;
    }
    return RC_OK;
}

std::string DspStubPathSetting()
{
#if defined(__ANDROID__)
    return kDeviceDspStubPath;
#else
    const char *env = std::getenv("QOMOD_DSP_STUB");
    if (env != nullptr && *env != '\0') {
        return env;
    }
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&DspStubPathSetting), &info) != 0 && info.dli_fname != nullptr) {
        std::string self = info.dli_fname;
        size_t slash = self.rfind('/');
        if (slash != std::string::npos) {
            // Keeps the slash: "/opt/lib/libQoMod.so" gives "/opt/lib/libMOJDspAlgo_stub.so".
            return self.substr(0, slash + 1) + kDspStubFileName;
        }
    }
    return kDspStubFileName;
#endif
}

} // namespace Nyx
