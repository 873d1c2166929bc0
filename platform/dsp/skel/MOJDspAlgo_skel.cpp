// The service library: the DSP side of the morphology service. Each session
// owns a small pool of worker threads that run the mask cleaning, so that the
// two masks of one frame, sent from two threads on one handle, are cleaned at
// the same time.

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../MOJDspAlgoRpc.h"
#include "MorphOpen.h"
#include "dsp/MOJDspAlgo.h"

namespace {

// Turns a method number and an array of buffer descriptors into calls on sessions kept in a
// process-wide registry under numeric handles. A handle comes from the open call, and masks are
// accepted only between init and deinit; close drops the registry's reference. A process call
// queues a job and blocks until a worker has run both passes of the opening on it, so the caller's
// buffers are in use only during the call. The registry lock covers handle lookup and changes,
// while each session has its own lock for its queue and state.
constexpr int kWorkers = 2;
constexpr const char *kAlgoName = "MotionObjectDetect";
constexpr const char *kModVer = "1.0";

// Lives on the stack of the Process call that waits for it; the queue and the worker hold only a
// pointer. The session's mutex guards done, and a condition variable per job wakes just the caller
// whose mask is ready.
struct Job {
    const uint8_t *src;
    uint8_t *tmp;
    uint8_t *dst;
    int width, height, stride;
    bool done = false;
    std::condition_variable cv;
};

class Session {
public:
    ~Session() { StopWorkers(); }

    int Init(const char *name, uint64_t nameLen, const MOJDspRpcInitGeometry &g)
    {
        // The terminator must lie within nameLen, so strcmp cannot run past the buffer. The
        // 18-letter name therefore needs a length of at least 19.
        if (name == nullptr || nameLen == 0 || std::memchr(name, '\0', nameLen) == nullptr ||
            std::strcmp(name, kAlgoName) != 0) {
            return MOJDSP_EBADPARM;
        }
        if (g.maxHeight < 1 || g.maxWidth < 1 || g.maxStride < g.maxWidth) {
            return MOJDSP_EBADPARM;
        }
        std::lock_guard<std::mutex> lock(mMutex);
        if (mRunning) {
            return MOJDSP_EBADSTATE;
        }
        mGeometry = g;
        mStopping = false;
        // New workers block on mMutex, held here, until Init returns, so they see the finished
        // state.
        for (int i = 0; i < kWorkers; ++i) {
            mWorkers.emplace_back([this, i] { WorkerMain(i); });
        }
        mRunning = true;
        return MOJDSP_OK;
    }

    int Deinit()
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (!mRunning) {
                return MOJDSP_EBADSTATE;
            }
        }
        // Called after the lock above is released, because StopWorkers takes the same
        // non-recursive mutex.
        StopWorkers();
        return MOJDSP_OK;
    }

    int Process(const MOJDspRpcBuf &src, const MOJDspRpcBuf &dst, const MOJDspRpcBuf &tmp,
                const MOJDspRpcProcessGeometry &g)
    {
        Job job;
        job.src = static_cast<const uint8_t *>(src.ptr);
        job.dst = static_cast<uint8_t *>(dst.ptr);
        job.tmp = static_cast<uint8_t *>(tmp.ptr);
        job.width = g.inWidth;
        job.height = g.inHeight;
        job.stride = g.inStride;
        std::unique_lock<std::mutex> lock(mMutex);
        // This check and the push below share one hold of the lock, so a stop cannot fall between
        // them. A job once queued is finished, since workers empty the queue before they exit.
        if (!mRunning || mStopping) {
            return MOJDSP_EBADSTATE;
        }
        int rc = CheckGeometry(src, dst, tmp, g);
        if (rc != MOJDSP_OK) {
            return rc;
        }
        mQueue.push_back(&job);
        mWork.notify_one();
        job.cv.wait(lock, [&job] { return job.done; });
        return MOJDSP_OK;
    }

private:
    // Caller holds mMutex (for mGeometry).
    int CheckGeometry(const MOJDspRpcBuf &src, const MOJDspRpcBuf &dst, const MOJDspRpcBuf &tmp,
                      const MOJDspRpcProcessGeometry &g) const
    {
        if (src.ptr == nullptr || dst.ptr == nullptr || tmp.ptr == nullptr) {
            return MOJDSP_EBADPARM;
        }
        // One width, height and stride serve all three buffers in the opening, so input and output
        // must agree.
        if (g.inWidth != g.outWidth || g.inHeight != g.outHeight || g.inStride != g.outStride) {
            return MOJDSP_EBADPARM;
        }
        if (g.inWidth < 1 || g.inHeight < 1 || g.inStride < g.inWidth || g.inWidth > mGeometry.maxWidth ||
            g.inHeight > mGeometry.maxHeight || g.inStride > mGeometry.maxStride) {
            return MOJDSP_EBADPARM;
        }
        // The last row needs only its pixels, not its padding: width 6, height 3 and stride 8 give
        // 2 * 8 + 6 = 22 bytes, not 24. The 64-bit casts keep the product from overflowing int.
        const uint64_t need = static_cast<uint64_t>(g.inHeight - 1) * static_cast<uint64_t>(g.inStride) +
                              static_cast<uint64_t>(g.inWidth);
        if (src.len < need || dst.len < need || tmp.len < need) {
            return MOJDSP_EBADPARM;
        }
        // Half-open ranges, so buffers that merely touch are accepted: with need 22, starts 0 and
        // 22 do not overlap, 0 and 21 do. Sharing is refused because the opening clears the border
        // rows of tmp and dst before it reads src, and reads neighbouring rows while it writes.
        auto overlap = [need](const void *a, const void *b) {
            uintptr_t x = reinterpret_cast<uintptr_t>(a);
            uintptr_t y = reinterpret_cast<uintptr_t>(b);
            return x < y + need && y < x + need;
        };
        if (overlap(src.ptr, dst.ptr) || overlap(src.ptr, tmp.ptr) || overlap(dst.ptr, tmp.ptr)) {
            return MOJDSP_EBADPARM;
        }
        return MOJDSP_OK;
    }

    void WorkerMain(int index)
    {
        char name[16];
        std::snprintf(name, sizeof(name), "mojdsp.w%d", index);
        pthread_setname_np(pthread_self(), name);
        std::unique_lock<std::mutex> lock(mMutex);
        for (;;) {
            mWork.wait(lock, [this] { return mStopping || !mQueue.empty(); });
            if (mQueue.empty()) {
                return;  // stopping, and every queued mask has been cleaned
            }
            Job *job = mQueue.front();
            mQueue.pop_front();
            // The cleaning runs unlocked, so the other worker can take a job and callers can queue
            // more.
            lock.unlock();
            mojdsp::MorphOpen3x3(job->src, job->tmp, job->dst, job->width, job->height, job->stride);
            lock.lock();
            // Flag and notification both happen under the lock. Once the waiter sees done it
            // returns and its Job is destroyed, so a notify after unlocking could touch a dead
            // condition variable.
            job->done = true;
            job->cv.notify_one();
        }
    }

    // Also run by the destructor, where a session never started or already stopped simply has no
    // threads to join.
    void StopWorkers()
    {
        std::vector<std::thread> workers;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mStopping = true;
            // Taking the threads out of the member lets them be joined without the lock, which
            // they need in order to finish.
            workers.swap(mWorkers);
            mWork.notify_all();
        }
        for (std::thread &t : workers) {
            t.join();
        }
        std::lock_guard<std::mutex> lock(mMutex);
        // Cleared only after the joins, so an Init arriving meanwhile is refused. mStopping stays
        // set until the next Init.
        mRunning = false;
    }

    std::mutex mMutex;
    std::condition_variable mWork;
    std::deque<Job *> mQueue;
    std::vector<std::thread> mWorkers;
    MOJDspRpcInitGeometry mGeometry{};
    bool mRunning = false;
    bool mStopping = false;
};

// Handles count up from 1 and are not reused after a close, so a stale handle finds nothing rather
// than a newer session.
struct Registry {
    std::mutex mutex;
    std::map<uint64_t, std::shared_ptr<Session>> sessions;
    uint64_t next = 1;
};

Registry &Sessions()
{
    // A plain static: the library is unloaded with dlclose, and its registry
    // (with any session left open) must go with it.
    static Registry registry;
    return registry;
}

// Returns a shared owner, so a session closed by another thread outlives the call in progress, and
// the registry is not locked while a mask is cleaned.
std::shared_ptr<Session> Find(uint64_t handle)
{
    Registry &reg = Sessions();
    std::lock_guard<std::mutex> lock(reg.mutex);
    auto it = reg.sessions.find(handle);
    return it == reg.sessions.end() ? nullptr : it->second;
}

// Module options of the session URI after the invoke name: "&key=value..."; the
// only one checked is the interface version.
bool OptionsSupported(const char *opts, uint64_t len)
{
    std::string s(opts, strnlen(opts, len));
    size_t pos = 0;
    while (pos < s.size()) {
        size_t end = s.find('&', pos);
        if (end == std::string::npos) {
            end = s.size();
        }
        std::string item = s.substr(pos, end - pos);
        // The prefix is 8 characters long, so "&_modver=1.0" yields an empty item, then one whose
        // remainder "1.0" matches. Unknown keys are ignored and a missing version is accepted.
        if (item.rfind("_modver=", 0) == 0 && item.substr(8) != kModVer) {
            return false;
        }
        pos = end + 1;
    }
    return true;
}

} // namespace

extern "C" __attribute__((visibility("default"))) int MOJDspAlgo_skel_handle_invoke(uint64_t handle, uint32_t method,
                                                                                    const MOJDspRpcBuf *args,
                                                                                    uint32_t numArgs)
{
    switch (method) {
        case MOJDSP_RPC_OPEN: {
            if (numArgs != 2 || args[0].ptr == nullptr || args[1].ptr == nullptr || args[1].len != sizeof(uint64_t)) {
                return MOJDSP_EBADPARM;
            }
            if (!OptionsSupported(static_cast<const char *>(args[0].ptr), args[0].len)) {
                return MOJDSP_EBADURI;
            }
            Registry &reg = Sessions();
            std::lock_guard<std::mutex> lock(reg.mutex);
            uint64_t h = reg.next++;
            reg.sessions[h] = std::make_shared<Session>();
            // Copied bytewise, as are the geometry structs below, so the caller's buffers need no
            // particular alignment.
            std::memcpy(args[1].ptr, &h, sizeof(h));
            return MOJDSP_OK;
        }
        case MOJDSP_RPC_INIT: {
            std::shared_ptr<Session> s = Find(handle);
            if (!s) {
                return MOJDSP_EBADHANDLE;
            }
            if (numArgs != 2 || args[1].ptr == nullptr || args[1].len != sizeof(MOJDspRpcInitGeometry)) {
                return MOJDSP_EBADPARM;
            }
            MOJDspRpcInitGeometry g;
            std::memcpy(&g, args[1].ptr, sizeof(g));
            return s->Init(static_cast<const char *>(args[0].ptr), args[0].len, g);
        }
        case MOJDSP_RPC_PROCESS: {
            std::shared_ptr<Session> s = Find(handle);
            if (!s) {
                return MOJDSP_EBADHANDLE;
            }
            if (numArgs != 4 || args[3].ptr == nullptr || args[3].len != sizeof(MOJDspRpcProcessGeometry)) {
                return MOJDSP_EBADPARM;
            }
            MOJDspRpcProcessGeometry g;
            std::memcpy(&g, args[3].ptr, sizeof(g));
            return s->Process(args[0], args[1], args[2], g);
        }
        case MOJDSP_RPC_DEINIT: {
            // The session stays registered after this, so the same handle can be initialised
            // again, even with another geometry.
            std::shared_ptr<Session> s = Find(handle);
            return s ? s->Deinit() : MOJDSP_EBADHANDLE;
        }
        case MOJDSP_RPC_CLOSE: {
            std::shared_ptr<Session> s;
            {
                Registry &reg = Sessions();
                std::lock_guard<std::mutex> lock(reg.mutex);
                auto it = reg.sessions.find(handle);
                if (it == reg.sessions.end()) {
                    return MOJDSP_EBADHANDLE;
                }
                s = std::move(it->second);
                reg.sessions.erase(it);
            }
            // Dropping the last owner outside the registry lock joins the
            // workers of a session closed without Deinit.
            s.reset();
            return MOJDSP_OK;
        }
        default:
            return MOJDSP_EBADPARM;
    }
}
