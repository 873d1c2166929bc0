// Session, image layout and memory of the host vision engine.

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>

#include "core.h"
#include "qomod_platform/fault.h"

namespace {

// Keeps the sets of live sessions and handles, and owns the memory allocated from each session.
// Callers hold plain pointers, so a session pointer is looked up in the live set before it is
// followed, and a stale one is refused. One mutex guards both sets and the contents of the
// sessions. It is not recursive: code that holds it must use Live, not the eva:: helpers, which
// take it themselves. Deleting a session also frees the memory still listed in it.
struct Session {
    bool started = false;
    std::set<const evaMem *> mems;
};

// One lock for every session: the engine is called from few threads and the
// bookkeeping is tiny.
std::mutex &Lock()
{
    static std::mutex m;
    return m;
}

std::set<const void *> &Sessions()
{
    static std::set<const void *> s;
    return s;
}

std::set<const void *> &Handles()
{
    static std::set<const void *> h;
    return h;
}

// The caller must hold Lock(). The pointer is only compared until it is found, so a stale one can
// be passed; null is never in the set and gives null.
Session *Live(evaSession session)
{
    return Sessions().count(session) != 0 ? static_cast<Session *>(session) : nullptr;
}

// Keeps 32-bit sizes from wrapping: the largest NV12 image takes 67108864 + 33554432 = 100663296
// bytes.
constexpr uint32_t kMaxImageDim = 8192;
constexpr size_t kMemAlign = 128;

} // namespace

namespace eva {

bool SessionIsLive(evaSession session)
{
    std::lock_guard<std::mutex> lock(Lock());
    return Live(session) != nullptr;
}

bool SessionIsStarted(evaSession session)
{
    std::lock_guard<std::mutex> lock(Lock());
    Session *s = Live(session);
    return s != nullptr && s->started;
}

// mem is only a search key and is not read, so asking about a record already freed is allowed.
bool SessionOwnsMem(evaSession session, const evaMem *mem)
{
    std::lock_guard<std::mutex> lock(Lock());
    Session *s = Live(session);
    return s != nullptr && s->mems.count(mem) != 0;
}

void RegisterHandle(const void *handle)
{
    std::lock_guard<std::mutex> lock(Lock());
    Handles().insert(handle);
}

void UnregisterHandle(const void *handle)
{
    std::lock_guard<std::mutex> lock(Lock());
    Handles().erase(handle);
}

bool HandleIsLive(const void *handle)
{
    std::lock_guard<std::mutex> lock(Lock());
    return handle != nullptr && Handles().count(handle) != 0;
}

// names runs parallel to list and must hold at least nConfigs pointers; that cannot be checked
// here. An empty list succeeds, even with a null pConfigs.
evaStatus ResolveConfigIndices(const ConfigName *table, size_t tableSize, const char *const names[],
                               evaConfigList *list)
{
    if (list == nullptr || names == nullptr || (list->nConfigs != 0 && list->pConfigs == nullptr)) {
        return EVA_ERROR_BAD_PARAM;
    }
    for (uint32_t i = 0; i < list->nConfigs; i++) {
        const char *name = names[i];
        if (name == nullptr) {
            return EVA_ERROR_NOT_FOUND;
        }
        const ConfigName *hit = nullptr;
        for (size_t t = 0; t < tableSize; t++) {
            if (std::strcmp(table[t].name, name) == 0) {
                hit = &table[t];
                break;
            }
        }
        if (hit == nullptr) {
            return EVA_ERROR_NOT_FOUND;
        }
        list->pConfigs[i].nIndex = hit->index;
    }
    return EVA_SUCCESS;
}

const evaConfig *FindConfig(const evaConfigList *list, uint32_t index)
{
    if (list == nullptr || list->pConfigs == nullptr) {
        return nullptr;
    }
    // The scan does not stop at a match, so a later duplicate overrides an earlier one: with
    // indices 5, 7, 5 a search for 5 returns the third entry.
    const evaConfig *found = nullptr;
    for (uint32_t i = 0; i < list->nConfigs; i++) {
        if (list->pConfigs[i].nIndex == index) {
            found = &list->pConfigs[i];
        }
    }
    return found;
}

} // namespace eva

extern "C" {

evaSession evaCreateSession(void *callback, void *priv, void *reserved)
{
    if (QOMOD_FAULT("evaCreateSession")) {
        return nullptr;
    }
    (void)callback;
    (void)priv;
    (void)reserved;
    Session *s = new (std::nothrow) Session();
    if (s == nullptr) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(Lock());
    Sessions().insert(s);
    return s;
}

evaStatus evaDeleteSession(evaSession session)
{
    // A faulted release still releases and then reports the failure: the
    // caller's failure path is exercised and nothing leaks.
    const bool fault = QOMOD_FAULT("evaDeleteSession");
    Session *s = nullptr;
    {
        std::lock_guard<std::mutex> lock(Lock());
        s = Live(session);
        if (s == nullptr) {
            return EVA_ERROR_BAD_PARAM;
        }
        // Once the entry is gone no other call can find this session, and the others use it only
        // under the lock, so the clean-up below can run unlocked.
        Sessions().erase(session);
    }
    // Memory the owner forgot goes with the session.
    for (const evaMem *mem : s->mems) {
        std::free(mem->pAddress);
        delete mem;
    }
    delete s;
    return fault ? EVA_ERROR_FAIL : EVA_SUCCESS;
}

evaStatus evaStartSession(evaSession session)
{
    if (QOMOD_FAULT("evaStartSession")) {
        return EVA_ERROR_FAIL;
    }
    std::lock_guard<std::mutex> lock(Lock());
    Session *s = Live(session);
    if (s == nullptr) {
        return EVA_ERROR_BAD_PARAM;
    }
    if (s->started) {
        return EVA_ERROR_BAD_STATE;
    }
    s->started = true;
    return EVA_SUCCESS;
}

evaStatus evaStopSession(evaSession session)
{
    const bool fault = QOMOD_FAULT("evaStopSession");  // stops, then reports the fault
    std::lock_guard<std::mutex> lock(Lock());
    Session *s = Live(session);
    // A bad session, or one that is not started, returns its own error even when the fault is set.
    if (s == nullptr) {
        return EVA_ERROR_BAD_PARAM;
    }
    if (!s->started) {
        return EVA_ERROR_BAD_STATE;
    }
    s->started = false;
    return fault ? EVA_ERROR_FAIL : EVA_SUCCESS;
}

evaStatus evaQueryImageInfo(uint32_t colorFormat, uint32_t width, uint32_t height, evaImageInfo *info)
{
    if (QOMOD_FAULT("evaQueryImageInfo")) {
        return EVA_ERROR_FAIL;
    }
    if (info == nullptr || width == 0 || height == 0 || width > kMaxImageDim || height > kMaxImageDim) {
        return EVA_ERROR_BAD_PARAM;
    }
    // Filled aside and copied out at the end, so a refused format leaves the caller's info
    // untouched.
    evaImageInfo out{};
    out.eFormat = colorFormat;
    out.nWidth = width;
    out.nHeight = height;
    if (colorFormat == EVA_COLORFORMAT_GRAY_8BIT) {
        out.nPlanes = 1;
        out.nWidthStride[0] = width;
        out.nAlignedHeight[0] = height;
        out.nTotalSize = width * height;
    } else if (colorFormat == EVA_COLORFORMAT_NV12) {
        // The second plane has half the rows, so an odd height would lose one. For 640 x 480 the
        // planes take 307200 and 640 * 240 = 153600 bytes, 460800 in total.
        if ((width & 1u) != 0 || (height & 1u) != 0) {
            return EVA_ERROR_BAD_PARAM;
        }
        out.nPlanes = 2;
        out.nWidthStride[0] = width;
        out.nAlignedHeight[0] = height;
        out.nWidthStride[1] = width;
        out.nAlignedHeight[1] = height / 2;
        out.nTotalSize = width * height + width * (height / 2);
    } else {
        return EVA_ERROR_BAD_PARAM;
    }
    *info = out;
    return EVA_SUCCESS;
}

evaStatus evaMemAlloc(evaSession session, uint32_t size, uint32_t flags, evaMem **mem)
{
    if (QOMOD_FAULT("evaMemAlloc")) {
        return EVA_ERROR_NO_MEMORY;
    }
    if (mem == nullptr || size == 0) {
        return EVA_ERROR_BAD_PARAM;
    }
    std::lock_guard<std::mutex> lock(Lock());
    Session *s = Live(session);
    if (s == nullptr) {
        return EVA_ERROR_BAD_PARAM;
    }
    // Rounded up because aligned_alloc expects a multiple of the alignment: 130 bytes become (130
    // + 127) / 128 * 128 = 256.
    size_t rounded = (static_cast<size_t>(size) + kMemAlign - 1) / kMemAlign * kMemAlign;
    void *data = std::aligned_alloc(kMemAlign, rounded);
    evaMem *record = new (std::nothrow) evaMem();
    if (data == nullptr || record == nullptr) {
        std::free(data);
        delete record;
        return EVA_ERROR_NO_MEMORY;
    }
    std::memset(data, 0, rounded);
    record->nFlags = flags;
    // The requested size is recorded, not the rounded one; the buffer checks in evaFpx_Sync go by
    // it.
    record->nSize = size;
    record->nFd = -1;
    record->pAddress = data;
    s->mems.insert(record);
    *mem = record;
    return EVA_SUCCESS;
}

evaStatus evaMemFree(evaSession session, evaMem *mem)
{
    const bool fault = QOMOD_FAULT("evaMemFree");  // frees, then reports the fault
    std::lock_guard<std::mutex> lock(Lock());
    Session *s = Live(session);
    // erase doubles as the ownership test: a record of another session, or one freed before, is
    // refused before it is read.
    if (s == nullptr || mem == nullptr || s->mems.erase(mem) == 0) {
        return EVA_ERROR_BAD_PARAM;
    }
    std::free(mem->pAddress);
    delete mem;
    return fault ? EVA_ERROR_FAIL : EVA_SUCCESS;
}

} // extern "C"
