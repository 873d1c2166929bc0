#pragma once

// Task framework (libNyx.so): a compute session with a worker pool, CPU tasks
// and DSP tasks. The library sees only this interface; the host build serves
// it from platform/nyx, a device build from the vendor's libNyx.so.
//
// Typical use:
//
//   // CPU task: any KRetCode(void *) function plus its argument.
//   auto task = std::make_shared<Nyx::CTask<KRetCode>>(&DiffBranch, this);
//   task->Submit();                // returns at once
//   ...other work on this thread...
//   task->WaitFinish();            // blocks until DiffBranch has run
//   KRetCode ret = task->GetResult();
//
//   // DSP task: the name of a function of the DSP stub library configured on
//   // the session, followed by that function's arguments. The arguments must
//   // have exactly the parameter types of the function (the function is
//   // called as int(*)(Args...) with Args deduced from them): cast literals.
//   auto dsp = std::make_shared<Nyx::CCDSPTask>("MOJDspAlgo_Process", handle, &inParams, &outParams);
//   dsp->GetFuncByName();          // optional: Submit looks the name up itself
//   dsp->Submit();
//   dsp->WaitFinish();
//   int ret = dsp->GetResult();    // 0 on success
//
// Tasks must be owned by a std::shared_ptr: the worker keeps the task alive
// while it is queued or running. A task that cannot be queued (runtime not
// initialised, a plain object not owned by a shared_ptr, submission failure)
// or whose DSP function is missing finishes at once with a failure result, so
// WaitFinish never blocks on it. Submit and WaitFinish may be called from any
// thread; read the result only after WaitFinish has returned.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>

#include "qomod/QoMod.h"

#define NYX_API __attribute__((visibility("default")))

namespace Nyx {

class CTaskBase;

// Result of a DSP task whose function is missing from the stub library, or
// that could not be queued.
constexpr int kDspTaskFailed = -1;

// A compute session. Thread-safe: every member may be called from any thread.
class NYX_API ISession {
public:
    virtual ~ISession();

    // Session configuration, applied by Build in this order before
    // InitRuntime. Calls after InitRuntime take effect at the next start of
    // the pool, except the library paths, which take effect at the next
    // lookup of a function.
    virtual void SetName(const std::string &name) = 0;
    // maxWorkers bounds the pool, workers is the number of threads started
    // (clamped to 1..maxWorkers), dspSlots the number of DSP calls allowed to
    // run at the same time (further DSP tasks wait for a slot).
    virtual void SetPoolParams(int32_t maxWorkers, int32_t workers, int32_t dspSlots) = 0;
    // true: Submit runs the task on the submitting thread before returning
    // (a debugging aid); false: tasks run on the workers.
    virtual void SetRunInline(bool runInline) = 0;
    // A second library searched after the DSP stub. preload: opened at
    // InitRuntime; required: InitRuntime fails when it cannot be opened.
    virtual void SetAuxLibrary(const std::string &path, bool preload, bool required) = 0;
    virtual void SetDspStubPath(const std::string &path) = 0;

    virtual std::string GetName() const = 0;
    virtual std::string GetDspStubPath() const = 0;
    virtual int32_t GetWorkerCount() const = 0;  // threads running now
    virtual bool IsRunning() const = 0;

    // Address of the named function in the DSP stub library (opened with
    // dlopen on first use), then in the auxiliary library; null when absent.
    virtual void *GetFuncByName(const std::string &name) = 0;

    // Used by CTaskBase::Submit: false when the task cannot be queued.
    virtual bool Enqueue(const std::shared_ptr<CTaskBase> &task) = 0;
    // Bounds the DSP calls in flight (SetPoolParams' dspSlots).
    virtual void AcquireDspSlot() = 0;
    virtual void ReleaseDspSlot() = 0;
};

// A new, unconfigured session (not the process-wide one; see GetSession).
NYX_API std::shared_ptr<ISession> CreateSession();

// Starts the worker pool of the session. Reference counted: every
// InitRuntime, failed or not, is matched by one UninitRuntime; the pool runs
// from the first successful InitRuntime until the UninitRuntime matching the
// last successful one. 0 on success.
NYX_API int InitRuntime(const std::shared_ptr<ISession> &session);
NYX_API int UninitRuntime(const std::shared_ptr<ISession> &session);

// One unit of work. A run on a worker is: Do(), the bound function with the
// store of its result (Execute), OnFinish().
class NYX_API CTaskBase : public std::enable_shared_from_this<CTaskBase> {
public:
    virtual ~CTaskBase();

    // Starts the task on a worker of its session and returns at once. A task
    // runs at most once; a second Submit is ignored.
    void Submit();
    // Blocks until the task has finished. Returns at once for a task that
    // was never submitted or could not be queued.
    void WaitFinish();
    bool IsFinished() const;

    // Called by the session's workers.
    void Run();

    CTaskBase(const CTaskBase &) = delete;
    CTaskBase &operator=(const CTaskBase &) = delete;

protected:
    explicit CTaskBase(std::shared_ptr<ISession> session);

    virtual void Do();
    virtual void Execute() = 0;
    // Stores the failure result of a task that will not run.
    virtual void Fail() = 0;
    virtual void OnFinish();
    // false: Submit finishes the task at once with its failure result.
    virtual bool CanRun() const;

    std::shared_ptr<ISession> mSession;

private:
    void Finish();

    mutable std::mutex mMutex;
    std::condition_variable mCond;
    bool mSubmitted = false;
    bool mFinished = false;
};

// The process-wide session, created on first use and released at exit
// (defined by the library, not by the framework).
std::shared_ptr<ISession> GetSession();

// A CPU task: fn(arg) on a worker. The result reads as RC_Error until the
// function has run.
template <typename R>
class CTask : public CTaskBase {
public:
    CTask(R (*fn)(void *), void *arg, std::shared_ptr<ISession> session = GetSession())
        : CTaskBase(std::move(session)), mFn(fn), mArg(arg)
    {
    }

    R GetResult() const { return mResult; }

protected:
    void Execute() override
    {
        if (mFn == nullptr) {
            Fail();
            return;
        }
        mResult = mFn(mArg);
    }
    void Fail() override { mResult = FailValue(); }

private:
    static R FailValue() { return static_cast<R>(RC_Error); }

    R (*mFn)(void *);
    void *mArg;
    R mResult = FailValue();
};

// A DSP task: a function of the DSP stub library, found by name and called
// with the arguments given here (copied into the task).
class NYX_API CCDSPTask : public CTaskBase {
public:
    template <typename... Args>
    explicit CCDSPTask(std::string funcName, Args... args)
        : CCDSPTask(GetSession(), std::move(funcName), args...)
    {
    }

    template <typename... Args>
    CCDSPTask(std::shared_ptr<ISession> session, std::string funcName, Args... args)
        : CTaskBase(std::move(session)), mFuncName(std::move(funcName))
    {
        mInvoke = [bound = std::make_tuple(args...)](void *fn) -> int {
            return std::apply(reinterpret_cast<int (*)(Args...)>(fn), bound);
        };
    }

    ~CCDSPTask() override;

    // Looks the function up in the session's DSP stub library and binds it.
    // 0 when found; otherwise non-zero, and the task's result becomes
    // kDspTaskFailed (Submit then finishes it at once).
    int GetFuncByName();

    const std::string &GetFuncName() const { return mFuncName; }
    // The function's result, kDspTaskFailed until it has run.
    int GetResult() const { return mResult; }

protected:
    void Execute() override;
    void Fail() override { mResult = kDspTaskFailed; }
    bool CanRun() const override;

private:
    std::string mFuncName;
    std::function<int(void *)> mInvoke;
    void *mFunc = nullptr;
    bool mLookedUp = false;
    int mResult = kDspTaskFailed;
};

} // namespace Nyx
