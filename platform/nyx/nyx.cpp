// Host task framework: a worker pool per session, DSP functions looked up by
// name in the client library the session names (dlopen), and a bound on the
// DSP calls in flight.

#include <dlfcn.h>
#include <pthread.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <map>
#include <thread>
#include <vector>

#include "dsp/Nyx.h"
#include "qomod_platform/android_log.h"
#include "qomod_platform/fault.h"

namespace Nyx {

namespace {

// The attribute has its own declaration because GCC does not accept it on a function definition.
void NyxLog(int prio, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void NyxLog(int prio, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    __android_log_vprint(prio, "Nyx", fmt, ap);
    va_end(ap);
}

// The queue and its workers. Shared with the worker threads, so that a worker
// outlives neither it nor the session whose last owner may let go on it.
struct Pool {
    std::mutex mutex;
    std::condition_variable cond;
    std::deque<std::shared_ptr<CTaskBase>> queue;
    // Set once by StopPool and not cleared again; a restart creates a new Pool.
    bool stopping = false;
};

// Takes the pool by value, so the mutex and queue stay valid for this thread after the session has
// dropped its own reference.
void WorkerLoop(std::shared_ptr<Pool> pool, std::string label)
{
    pthread_setname_np(pthread_self(), label.substr(0, 15).c_str());
    for (;;) {
        // Declared inside the loop so that the reference goes before the next wait. It may be the
        // last one to the task and, through the task, to the session, whose destructor then runs
        // on this worker.
        std::shared_ptr<CTaskBase> task;
        {
            std::unique_lock<std::mutex> lock(pool->mutex);
            // The predicate covers spurious wakeups, and also a notification sent before this
            // thread began to wait.
            pool->cond.wait(lock, [&pool] { return pool->stopping || !pool->queue.empty(); });
            if (pool->queue.empty()) {
                return;  // stopping and drained
            }
            task = std::move(pool->queue.front());
            pool->queue.pop_front();
        }
        // Runs without the pool lock, so other workers can take tasks and this task can submit
        // more.
        task->Run();
    }
}

// Separate mutexes guard settings, libraries, start and stop, queue and DSP slots. Where they
// nest, the order is mStartMutex before the config, library and queue mutexes, mQueueMutex before
// the pool's mutex, and mConfigMutex before mSlotMutex. New code must keep that order to avoid a
// deadlock.
class HostSession final : public ISession {
public:
    ~HostSession() override
    {
        // The pool stops before the libraries close, because tasks still queued may call functions
        // in them.
        StopPool();
        for (auto &lib : mLibraries) {
            if (lib.second != nullptr) {
                dlclose(lib.second);
            }
        }
    }

    void SetName(const std::string &name) override
    {
        std::lock_guard<std::mutex> lock(mConfigMutex);
        mName = name;
    }
    // The worker figures are read when Start creates a pool, so a running pool keeps its size. The
    // slot limit applies at once, and all waiters are woken because a higher limit may admit
    // several. It is at least 1, since with 0 AcquireDspSlot would wait forever.
    void SetPoolParams(int32_t maxWorkers, int32_t workers, int32_t dspSlots) override
    {
        std::lock_guard<std::mutex> lock(mConfigMutex);
        mMaxWorkers = maxWorkers;
        mWorkers = workers;
        std::lock_guard<std::mutex> slotLock(mSlotMutex);
        mDspSlots = std::max<int32_t>(1, dspSlots);
        mSlotCond.notify_all();
    }
    void SetRunInline(bool runInline) override
    {
        std::lock_guard<std::mutex> lock(mConfigMutex);
        mRunInline = runInline;
    }
    void SetAuxLibrary(const std::string &path, bool preload, bool required) override
    {
        std::lock_guard<std::mutex> lock(mConfigMutex);
        mAuxPath = path;
        mAuxPreload = preload;
        mAuxRequired = required;
    }
    void SetDspStubPath(const std::string &path) override
    {
        std::lock_guard<std::mutex> lock(mConfigMutex);
        mStubPath = path;
    }

    std::string GetName() const override
    {
        std::lock_guard<std::mutex> lock(mConfigMutex);
        return mName;
    }
    std::string GetDspStubPath() const override
    {
        std::lock_guard<std::mutex> lock(mConfigMutex);
        return mStubPath;
    }
    int32_t GetWorkerCount() const override
    {
        std::lock_guard<std::mutex> lock(mQueueMutex);
        return static_cast<int32_t>(mThreads.size());
    }
    bool IsRunning() const override
    {
        std::lock_guard<std::mutex> lock(mQueueMutex);
        return mRunning;
    }

    // The stub library is searched before the auxiliary one, so a name found in both comes from
    // the stub. A path that is empty or cannot be opened is skipped. The paths are copied first,
    // so the config lock is not held while a library loads.
    void *GetFuncByName(const std::string &name) override
    {
        if (QOMOD_FAULT("Nyx::GetFuncByName")) {
            return nullptr;
        }
        std::string stub;
        std::string aux;
        {
            std::lock_guard<std::mutex> lock(mConfigMutex);
            stub = mStubPath;
            aux = mAuxPath;
        }
        for (const std::string *path : {&stub, &aux}) {
            void *lib = OpenLibrary(*path);
            if (lib == nullptr) {
                continue;
            }
            dlerror();
            void *fn = dlsym(lib, name.c_str());
            if (fn != nullptr) {
                return fn;
            }
        }
        NyxLog(ANDROID_LOG_ERROR, "function %s not found in %s", name.c_str(), stub.c_str());
        return nullptr;
    }

    // True means that the task was queued or has already run to its end on this thread. On false
    // the task has not run, and Submit marks it failed.
    bool Enqueue(const std::shared_ptr<CTaskBase> &task) override
    {
        bool runInline;
        {
            std::lock_guard<std::mutex> lock(mConfigMutex);
            runInline = mRunInline;
        }
        {
            // The lock is held from the check of mRunning to the push. StopPool needs the same
            // lock, so no task can enter a pool that is already stopping.
            std::lock_guard<std::mutex> lock(mQueueMutex);
            if (!mRunning) {
                NyxLog(ANDROID_LOG_ERROR, "submit on a session whose runtime is not initialised");
                return false;
            }
            // A DSP call runs on the thread that submits it, as a remote call
            // blocks its caller: queued behind CPU tasks it could wait for a
            // worker held by the very task that waits for it (every worker
            // running a difference task of its own instance).
            if (!runInline && dynamic_cast<CCDSPTask *>(task.get()) == nullptr) {
                std::lock_guard<std::mutex> poolLock(mPool->mutex);
                mPool->queue.push_back(task);
                mPool->cond.notify_one();
                return true;
            }
        }
        // Both locks are released by now, because the task may itself submit others, which comes
        // back into this function.
        task->Run();
        return true;
    }

    // Blocks while all slots are taken: with mDspSlots at 2 a third caller waits for a release.
    // Every call needs one ReleaseDspSlot.
    void AcquireDspSlot() override
    {
        std::unique_lock<std::mutex> lock(mSlotMutex);
        mSlotCond.wait(lock, [this] { return mDspBusy < mDspSlots; });
        ++mDspBusy;
    }
    void ReleaseDspSlot() override
    {
        std::lock_guard<std::mutex> lock(mSlotMutex);
        --mDspBusy;
        mSlotCond.notify_one();
    }

    // The first successful call creates the pool, and later ones only raise mRefCount, so each
    // needs its own Stop. Failures are counted too, for the Stop that callers make after them.
    int Start(bool faulted)
    {
        std::lock_guard<std::mutex> startLock(mStartMutex);
        if (faulted) {
            ++mFailedStarts;
            return -1;
        }
        if (mRefCount > 0) {
            ++mRefCount;
            return 0;
        }
        int32_t workers;
        std::string aux;
        bool preload;
        bool required;
        std::string name;
        {
            std::lock_guard<std::mutex> lock(mConfigMutex);
            // Gives between 1 and mMaxWorkers threads: 6 wanted with a maximum of 4 gives 4, and 0
            // gives 1. The inner max keeps the upper bound from falling below 1, which std::clamp
            // requires.
            workers = std::clamp<int32_t>(mWorkers, 1, std::max<int32_t>(1, mMaxWorkers));
            aux = mAuxPath;
            preload = mAuxPreload;
            required = mAuxRequired;
            name = mName;
        }
        // Done before any thread starts, so a failure has no pool to undo. A library that is not
        // required may fail to open, and the start goes on.
        if (!aux.empty() && preload && OpenLibrary(aux) == nullptr && required) {
            NyxLog(ANDROID_LOG_ERROR, "required library %s cannot be opened", aux.c_str());
            ++mFailedStarts;
            return -1;
        }
        {
            std::lock_guard<std::mutex> lock(mQueueMutex);
            mPool = std::make_shared<Pool>();
            mRunning = true;
            // Thread names are limited to 15 characters.
            std::string base = name.empty() ? std::string("nyx") : name.substr(0, 8);
            for (int32_t i = 0; i < workers; ++i) {
                mThreads.emplace_back(WorkerLoop, mPool, base + "-w" + std::to_string(i));
            }
        }
        mRefCount = 1;
        return 0;
    }

    int Stop()
    {
        std::lock_guard<std::mutex> startLock(mStartMutex);
        // The UninitRuntime that matches a failed InitRuntime leaves the
        // pool of the successful ones alone.
        if (mFailedStarts > 0) {
            --mFailedStarts;
            return 0;
        }
        if (mRefCount <= 0) {
            return -1;
        }
        if (--mRefCount == 0) {
            StopPool();
        }
        return 0;
    }

private:
    void *OpenLibrary(const std::string &path)
    {
        if (path.empty()) {
            return nullptr;
        }
        // Held across dlopen as well, so two threads asking for the same path load it once and
        // share the cached handle.
        std::lock_guard<std::mutex> lock(mLibMutex);
        auto it = mLibraries.find(path);
        if (it != mLibraries.end()) {
            return it->second;
        }
        // Kept open until the session goes: bound function pointers of tasks
        // in flight must stay valid even if the path setting changes.
        void *lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) {
            const char *err = dlerror();
            NyxLog(ANDROID_LOG_ERROR, "dlopen %s failed: %s", path.c_str(), err != nullptr ? err : "");
            return nullptr;  // not cached: the library may be installed later
        }
        mLibraries.emplace(path, lib);
        return lib;
    }

    // Queued tasks still run before the workers exit, so no waiter is left
    // blocked on a task that would never finish.
    void StopPool()
    {
        // The threads are moved out and joined after the lock is released, since a task that is
        // still running may call Enqueue, which needs that lock. A second call finds nothing to
        // join.
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> lock(mQueueMutex);
            // From here Enqueue refuses new tasks, including those submitted by queued tasks that
            // are still being worked off.
            mRunning = false;
            threads.swap(mThreads);
            if (mPool != nullptr) {
                std::lock_guard<std::mutex> poolLock(mPool->mutex);
                mPool->stopping = true;
                mPool->cond.notify_all();
            }
            mPool.reset();
        }
        for (auto &t : threads) {
            // A thread cannot join itself, so a worker that runs this is detached and ends through
            // its own reference to the pool.
            if (t.get_id() == std::this_thread::get_id()) {
                t.detach();  // the last owner let go on a worker
            } else {
                t.join();
            }
        }
    }

    mutable std::mutex mConfigMutex;
    std::string mName;
    int32_t mMaxWorkers = 1;
    int32_t mWorkers = 1;
    bool mRunInline = false;
    std::string mAuxPath;
    bool mAuxPreload = false;
    bool mAuxRequired = false;
    std::string mStubPath;

    std::mutex mLibMutex;
    std::map<std::string, void *> mLibraries;

    std::mutex mStartMutex;
    int mRefCount = 0;
    int mFailedStarts = 0;

    mutable std::mutex mQueueMutex;
    std::shared_ptr<Pool> mPool;
    std::vector<std::thread> mThreads;
    bool mRunning = false;

    std::mutex mSlotMutex;
    std::condition_variable mSlotCond;
    int32_t mDspSlots = 1;
    // Can exceed mDspSlots for a while after the limit is lowered; new callers then wait until
    // enough calls have returned.
    int32_t mDspBusy = 0;
};

} // namespace

ISession::~ISession() = default;

// The session refuses tasks until InitRuntime has succeeded. Worker settings belong before that
// call.
std::shared_ptr<ISession> CreateSession()
{
    return std::make_shared<HostSession>();
}

int InitRuntime(const std::shared_ptr<ISession> &session)
{
    // Evaluated before the session is checked, so a call with an unusable session counts as an
    // occurrence too.
    bool faulted = QOMOD_FAULT("Nyx::InitRuntime");
    auto *host = dynamic_cast<HostSession *>(session.get());
    if (host == nullptr) {
        return -1;
    }
    return host->Start(faulted);
}

int UninitRuntime(const std::shared_ptr<ISession> &session)
{
    auto *host = dynamic_cast<HostSession *>(session.get());
    if (host == nullptr) {
        return -1;
    }
    return host->Stop();
}

// A task shares ownership of its session, so the session lives at least as long as its last task.
CTaskBase::CTaskBase(std::shared_ptr<ISession> session) : mSession(std::move(session)) {}

CTaskBase::~CTaskBase() = default;

void CTaskBase::Do() {}

void CTaskBase::OnFinish() {}

bool CTaskBase::CanRun() const
{
    return true;
}

// A task can be submitted once; further calls return without effect. Every path ends in Finish, so
// WaitFinish returns even when the submission fails.
void CTaskBase::Submit()
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mSubmitted) {
            return;
        }
        // Set before Enqueue, which may run the task to its end. The lock is released first
        // because Finish takes it again.
        mSubmitted = true;
    }
    std::shared_ptr<CTaskBase> self = weak_from_this().lock();
    bool queued = false;
    // CanRun is asked first, so a task without a function does not use up an occurrence of the
    // fault point.
    if (!CanRun()) {
        // Nothing to call (a DSP function that was not found).
    } else if (QOMOD_FAULT("Nyx::Submit")) {
        NyxLog(ANDROID_LOG_ERROR, "task submission failed");
    } else if (self == nullptr) {
        NyxLog(ANDROID_LOG_ERROR, "a task must be owned by a shared_ptr to be submitted");
    } else if (mSession == nullptr) {
        NyxLog(ANDROID_LOG_ERROR, "task without a session");
    } else {
        queued = mSession->Enqueue(self);
    }
    // Fail comes before Finish, so a waiter that wakes up finds the failure already recorded.
    if (!queued) {
        Fail();
        Finish();
    }
}

// Finish is last, so whoever returns from WaitFinish knows that OnFinish has completed.
void CTaskBase::Run()
{
    Do();
    Execute();
    OnFinish();
    Finish();
}

void CTaskBase::Finish()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mFinished = true;
    mCond.notify_all();
}

void CTaskBase::WaitFinish()
{
    std::unique_lock<std::mutex> lock(mMutex);
    // Without this a wait on a task that was not submitted would have nothing to wake it.
    if (!mSubmitted) {
        return;
    }
    mCond.wait(lock, [this] { return mFinished; });
}

bool CTaskBase::IsFinished() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mFinished;
}

CCDSPTask::~CCDSPTask() = default;

int CCDSPTask::GetFuncByName()
{
    // Set even when the lookup fails. CanRun thereby tells a failed lookup from one not yet tried,
    // and Execute does not repeat it.
    mLookedUp = true;
    mFunc = mSession != nullptr ? mSession->GetFuncByName(mFuncName) : nullptr;
    if (mFunc == nullptr) {
        mResult = kDspTaskFailed;
        return kDspTaskFailed;
    }
    return 0;
}

bool CCDSPTask::CanRun() const
{
    return !(mLookedUp && mFunc == nullptr);
}

void CCDSPTask::Execute()
{
    if (!mLookedUp) {
        GetFuncByName();
    }
    // Also covers a task without a session, whose lookup gives null, so mSession can be used
    // below.
    if (mFunc == nullptr || !mInvoke) {
        mResult = kDspTaskFailed;
        return;
    }
    // The slot is held for the call alone; the lookup above, which may load a library, takes none.
    mSession->AcquireDspSlot();
    mResult = mInvoke(mFunc);
    mSession->ReleaseDspSlot();
}

} // namespace Nyx
