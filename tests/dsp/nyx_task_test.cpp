/*
 * Runs Nyx tasks against a small stub library and checks how they are queued, executed and
 * finished. A session gets its name, pool sizes and stub path, InitRuntime starts its workers, and
 * tasks built on it go through Submit, WaitFinish and GetResult until UninitRuntime gives the
 * runtime back. CTask runs a C++ function on a worker, while CCDSPTask looks up a function of the
 * stub library by name and calls it with stored arguments. The NyxBuild tests work on the
 * process-wide session instead, so the runtime they start there has to be stopped again.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "algo/AlgoSessionOption.h"
#include "dsp/Nyx.h"
#include "dsp/NyxSession.h"
#include "qomod_platform/fault.h"

namespace {

// The test library's counters, read through its own handle.
struct StubCounters {
    // Opening a library that is already loaded yields the same instance, so these counters are the
    // ones the tasks' calls change. The handle also keeps the library loaded while sessions come
    // and go. Tests check it for null before they use the methods, since those call the looked-up
    // address directly.
    void *lib = dlopen(NYX_TEST_STUB_PATH, RTLD_NOW);
    int MaxInFlight() { return reinterpret_cast<int (*)()>(dlsym(lib, "NyxTest_MaxInFlight"))(); }
    int Calls() { return reinterpret_cast<int (*)()>(dlsym(lib, "NyxTest_Calls"))(); }
    // Clears the in-flight count too, so it may only run while no stub call is active; a call
    // still running would take the count to -1 when it leaves.
    void Reset() { reinterpret_cast<void (*)()>(dlsym(lib, "NyxTest_ResetCounters"))(); }
};

// The settings go in before InitRuntime, which creates the workers from them. The pool bound of 7
// is above the worker counts used here, so those take effect unchanged. A failed start is recorded
// as a test failure, but the session is still returned.
std::shared_ptr<Nyx::ISession> StartedSession(int32_t workers, int32_t dspSlots, const std::string &stub)
{
    auto session = Nyx::CreateSession();
    session->SetName("NyxTest");
    session->SetPoolParams(7, workers, dspSlots);
    session->SetDspStubPath(stub);
    EXPECT_EQ(Nyx::InitRuntime(session), 0);
    return session;
}

// Shared between a test and a worker. Only runs is atomic: answer is set before Submit and ranOn
// is read after WaitFinish, so both rely on the task's hand-over for their ordering.
struct Probe {
    std::atomic<int> runs{0};
    std::thread::id ranOn;
    KRetCode answer = RC_OK;
};

KRetCode ProbeTask(void *arg)
{
    auto *probe = static_cast<Probe *>(arg);
    probe->ranOn = std::this_thread::get_id();
    probe->runs.fetch_add(1);
    return probe->answer;
}

class NyxTask : public testing::Test {
protected:
    // Faults are armed through a global call, so one left over from a test would strike the next.
    // Clearing on both sides keeps the tests independent of their order.
    void SetUp() override { qomod_fault_configure(""); }
    void TearDown() override { qomod_fault_configure(""); }
};

TEST_F(NyxTask, CpuTaskRunsOnAWorkerAndKeepsItsResult)
{
    auto session = StartedSession(4, 2, NYX_TEST_STUB_PATH);
    EXPECT_EQ(session->GetWorkerCount(), 4);

    // Two of the three answers are failures, which shows that the function's result is passed
    // through and not reduced to success or a general error.
    for (KRetCode answer : {RC_OK, RC_InvalidArgument, RC_NG}) {
        Probe probe;
        probe.answer = answer;
        auto task = std::make_shared<Nyx::CTask<KRetCode>>(&ProbeTask, &probe, session);
        task->Submit();
        task->WaitFinish();
        EXPECT_TRUE(task->IsFinished());
        EXPECT_EQ(task->GetResult(), answer);
        EXPECT_EQ(probe.runs.load(), 1);
        EXPECT_NE(probe.ranOn, std::this_thread::get_id());

        task->Submit();  // a task runs once
        task->WaitFinish();
        EXPECT_EQ(probe.runs.load(), 1);
    }
    EXPECT_EQ(Nyx::UninitRuntime(session), 0);
    EXPECT_FALSE(session->IsRunning());
}

// Four threads queue 50 tasks each, so up to 200 wait on four workers. A lost task would leave a
// probe at 0 runs and a task taken twice would leave it at 2.
TEST_F(NyxTask, ManyTasksFromManyThreadsAllRunOnce)
{
    auto session = StartedSession(4, 2, NYX_TEST_STUB_PATH);
    constexpr int kThreads = 4;
    constexpr int kTasksPerThread = 50;
    // Sized once and never resized: the tasks keep raw pointers to the elements, and a Probe
    // cannot be moved because of its atomic.
    std::vector<Probe> probes(kThreads * kTasksPerThread);
    std::vector<std::thread> submitters;
    std::atomic<int> okResults{0};
    for (int t = 0; t < kThreads; ++t) {
        // The index t is captured by value because the loop changes it while the threads run. The
        // rest is captured by reference, which holds because the threads are joined before those
        // locals go.
        submitters.emplace_back([&, t] {
            std::vector<std::shared_ptr<Nyx::CTask<KRetCode>>> tasks;
            for (int i = 0; i < kTasksPerThread; ++i) {
                // Each thread owns a block of 50 probes: thread 2 with i = 3 uses element 103. No
                // two threads touch the same one.
                Probe &p = probes[t * kTasksPerThread + i];
                // Neighbouring tasks expect different results, so a result delivered to the wrong
                // task is noticed.
                p.answer = (i % 2 == 0) ? RC_OK : RC_Error;
                tasks.push_back(std::make_shared<Nyx::CTask<KRetCode>>(&ProbeTask, &p, session));
                tasks.back()->Submit();
            }
            for (int i = 0; i < kTasksPerThread; ++i) {
                tasks[i]->WaitFinish();
                if (tasks[i]->GetResult() == probes[t * kTasksPerThread + i].answer) {
                    okResults.fetch_add(1);
                }
            }
        });
    }
    for (auto &s : submitters) {
        s.join();
    }
    EXPECT_EQ(okResults.load(), kThreads * kTasksPerThread);
    for (const Probe &p : probes) {
        EXPECT_EQ(p.runs.load(), 1);
    }
    Nyx::UninitRuntime(session);
}

// Every way a task can fail to be queued must finish it at once with a
// failure result; WaitFinish must not block and the function must not run.
TEST_F(NyxTask, UnqueuedTaskFinishesAtOnceWithFailure)
{
    // NotSharedOwned is a task on the stack: no shared_ptr owns it, so the queue could not keep it
    // alive until a worker takes it.
    enum class Case { NotStarted, SubmitFault, Stopped, NotSharedOwned };
    for (Case c : {Case::NotStarted, Case::SubmitFault, Case::Stopped, Case::NotSharedOwned}) {
        SCOPED_TRACE(static_cast<int>(c));
        auto session = Nyx::CreateSession();
        session->SetPoolParams(7, 2, 2);
        if (c != Case::NotStarted) {
            ASSERT_EQ(Nyx::InitRuntime(session), 0);
        }
        if (c == Case::Stopped) {
            Nyx::UninitRuntime(session);
        }
        if (c == Case::SubmitFault) {
            // Armed after InitRuntime and just before the submission; the number picks the first
            // pass through the named point, so the next task goes through.
            qomod_fault_configure("Nyx::Submit:1");
        }
        Probe probe;
        if (c == Case::NotSharedOwned) {
            Nyx::CTask<KRetCode> plain(&ProbeTask, &probe, session);
            plain.Submit();
            plain.WaitFinish();
            EXPECT_TRUE(plain.IsFinished());
            EXPECT_EQ(plain.GetResult(), RC_Error);
        } else {
            auto task = std::make_shared<Nyx::CTask<KRetCode>>(&ProbeTask, &probe, session);
            task->Submit();
            task->WaitFinish();
            EXPECT_TRUE(task->IsFinished());
            EXPECT_EQ(task->GetResult(), RC_Error);
        }
        EXPECT_EQ(probe.runs.load(), 0);

        if (c == Case::SubmitFault) {
            // Only the first submission was made to fail.
            auto next = std::make_shared<Nyx::CTask<KRetCode>>(&ProbeTask, &probe, session);
            next->Submit();
            next->WaitFinish();
            EXPECT_EQ(next->GetResult(), RC_OK);
            EXPECT_EQ(probe.runs.load(), 1);
        }
        // Only these two cases still hold a running runtime. NotStarted never took one and Stopped
        // has already returned its own, and one more UninitRuntime would be unmatched.
        if (c == Case::SubmitFault || c == Case::NotSharedOwned) {
            Nyx::UninitRuntime(session);
        }
    }
}

// Without a submission there is nothing to wait for, so WaitFinish returns although IsFinished
// stays false. RC_Error is the result a task holds before it has run.
TEST_F(NyxTask, WaitFinishOnANeverSubmittedTaskReturns)
{
    Probe probe;
    auto task = std::make_shared<Nyx::CTask<KRetCode>>(&ProbeTask, &probe, Nyx::CreateSession());
    task->WaitFinish();
    EXPECT_FALSE(task->IsFinished());
    EXPECT_EQ(task->GetResult(), RC_Error);
}

// The references run 1, 2, then 3 with the failed start, and the workers stop when the third
// UninitRuntime brings them to zero. A fourth call has nothing to release and reports an error.
TEST_F(NyxTask, RuntimeIsReferenceCountedAndAFailedInitLeavesItRunning)
{
    auto session = Nyx::CreateSession();
    session->SetPoolParams(7, 3, 2);
    ASSERT_EQ(Nyx::InitRuntime(session), 0);
    ASSERT_EQ(Nyx::InitRuntime(session), 0);
    // Still 3 and not 6: a second InitRuntime only adds a reference and creates no further
    // workers.
    EXPECT_EQ(session->GetWorkerCount(), 3);

    qomod_fault_configure("Nyx::InitRuntime:1");
    // A failed InitRuntime takes a reference as well, so every call needs its UninitRuntime
    // whatever it returned. The workers started earlier keep running.
    EXPECT_NE(Nyx::InitRuntime(session), 0);
    EXPECT_EQ(Nyx::UninitRuntime(session), 0);  // matches the failed one
    EXPECT_TRUE(session->IsRunning());

    EXPECT_EQ(Nyx::UninitRuntime(session), 0);
    EXPECT_TRUE(session->IsRunning());
    EXPECT_EQ(Nyx::UninitRuntime(session), 0);
    EXPECT_FALSE(session->IsRunning());
    EXPECT_EQ(session->GetWorkerCount(), 0);
    EXPECT_NE(Nyx::UninitRuntime(session), 0);  // unmatched
}

TEST_F(NyxTask, WorkerCountIsClampedToThePoolBound)
{
    // The count is the smaller of the two values, but at least one: a bound of 2 with 4 workers
    // gives 2, no workers asked for gives 1, and a bound of 0 still gives 1.
    struct {
        int32_t maxWorkers, workers, expected;
    } cases[] = {{7, 4, 4}, {2, 4, 2}, {7, 0, 1}, {0, 3, 1}};
    for (const auto &c : cases) {
        auto session = Nyx::CreateSession();
        session->SetPoolParams(c.maxWorkers, c.workers, 2);
        ASSERT_EQ(Nyx::InitRuntime(session), 0);
        EXPECT_EQ(session->GetWorkerCount(), c.expected) << c.maxWorkers << " " << c.workers;
        Nyx::UninitRuntime(session);
    }
}

TEST_F(NyxTask, QueuedTasksStillRunWhenTheLastOwnerOfTheSessionLetsGo)
{
    // Declared outside the block, so the probes outlive the session handle and the tasks that
    // write to them.
    Probe probes[20];
    std::vector<std::shared_ptr<Nyx::CTask<KRetCode>>> tasks;
    {
        // With a single worker most of the 20 tasks are still queued when the block ends, and from
        // then on only the tasks hold the session. If a worker drops the last reference, the
        // teardown runs on that worker's own thread, which cannot join itself.
        auto session = StartedSession(1, 1, NYX_TEST_STUB_PATH);
        for (Probe &p : probes) {
            tasks.push_back(std::make_shared<Nyx::CTask<KRetCode>>(&ProbeTask, &p, session));
            tasks.back()->Submit();
        }
        // The runtime stays up: the session goes when the tasks let go.
    }
    for (auto &t : tasks) {
        t->WaitFinish();
        EXPECT_EQ(t->GetResult(), RC_OK);
    }
    tasks.clear();  // the last owner may now be a worker
    for (Probe &p : probes) {
        EXPECT_EQ(p.runs.load(), 1);
    }
}

TEST_F(NyxTask, DspTaskCallsTheNamedFunctionWithItsArguments)
{
    auto session = StartedSession(2, 2, NYX_TEST_STUB_PATH);
    int32_t sum = 0;
    // The argument types are spelled out because the function is found by name only: nothing
    // compares them with the C parameters, and a different width would break the call. The pointer
    // to sum must stay valid until WaitFinish returns.
    auto add = std::make_shared<Nyx::CCDSPTask>(session, "NyxTest_Add", int32_t{40}, int32_t{2}, &sum);
    EXPECT_EQ(add->GetResult(), Nyx::kDspTaskFailed);  // not run yet
    EXPECT_EQ(add->GetFuncByName(), 0);
    add->Submit();
    add->WaitFinish();
    EXPECT_EQ(add->GetResult(), 0);
    EXPECT_EQ(sum, 42);

    // The function's own non-zero result reaches the caller; Submit looks the
    // name up itself when the caller did not.
    auto echo = std::make_shared<Nyx::CCDSPTask>(session, "NyxTest_Echo", uint64_t{0x2a});
    echo->Submit();
    echo->WaitFinish();
    EXPECT_EQ(echo->GetResult(), 0x2a);
    Nyx::UninitRuntime(session);
}

// Each case makes the lookup fail in a different way, once through an explicit GetFuncByName and
// once inside Submit. Both must finish the task with a non-zero result and never reach the stub.
TEST_F(NyxTask, MissingDspFunctionGivesAFailureWithoutACall)
{
    StubCounters counters;
    ASSERT_NE(counters.lib, nullptr);
    struct {
        const char *what;
        std::string stub;
        const char *function;
        const char *fault;
    } cases[] = {
        {"unknown name", NYX_TEST_STUB_PATH, "NyxTest_NoSuchFunction", ""},
        {"library absent", "/nonexistent/libMOJDspAlgo_stub.so", "NyxTest_Echo", ""},
        {"empty path", "", "NyxTest_Echo", ""},
        {"lookup fault", NYX_TEST_STUB_PATH, "NyxTest_Echo", "Nyx::GetFuncByName:1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        counters.Reset();
        auto session = StartedSession(2, 2, c.stub);
        for (bool explicitLookup : {true, false}) {
            // Armed again for each round. In the explicit round GetFuncByName uses up the single
            // fault, yet the task must still fail, so a failed lookup has to stick instead of
            // being tried again by Submit.
            qomod_fault_configure(c.fault);
            // NyxTest_Echo returns its argument, so a real call with 0 would look like success. A
            // non-zero result can therefore only come from the framework.
            auto task = std::make_shared<Nyx::CCDSPTask>(session, c.function, uint64_t{0});
            if (explicitLookup) {
                EXPECT_NE(task->GetFuncByName(), 0);
            }
            task->Submit();
            task->WaitFinish();
            EXPECT_TRUE(task->IsFinished());
            EXPECT_NE(task->GetResult(), 0);
        }
        EXPECT_EQ(counters.Calls(), 0);
        Nyx::UninitRuntime(session);
    }
}

// Four workers compete for one or two slots with eight calls that each stay in the stub for 5 ms,
// long enough to overlap. The stub records the highest number inside at once, and that must not
// exceed the slots.
TEST_F(NyxTask, DspCallsInFlightAreBoundedBySlots)
{
    StubCounters counters;
    ASSERT_NE(counters.lib, nullptr);
    for (int32_t slots : {1, 2}) {
        counters.Reset();
        auto session = StartedSession(4, slots, NYX_TEST_STUB_PATH);
        std::vector<std::shared_ptr<Nyx::CCDSPTask>> tasks;
        for (int i = 0; i < 8; ++i) {
            tasks.push_back(std::make_shared<Nyx::CCDSPTask>(session, "NyxTest_Hold", int32_t{5}));
            tasks.back()->Submit();
        }
        for (auto &t : tasks) {
            t->WaitFinish();
            EXPECT_EQ(t->GetResult(), 0);
        }
        EXPECT_LE(counters.MaxInFlight(), slots);
        // Shows that the calls did run. The test does not ask for the full slot count, because the
        // scheduler need not make two calls overlap.
        EXPECT_GE(counters.MaxInFlight(), 1);
        Nyx::UninitRuntime(session);
    }
}

struct NestedDsp {
    std::shared_ptr<Nyx::ISession> session;
    std::atomic<int> results{0};
};

// Runs on a worker and blocks it until a DSP task of the same session is done, which keeps sum
// alive for the call. It returns RC_OK in either case; the DSP outcome is reported only through
// the results counter.
KRetCode CpuTaskCallingTheDsp(void *arg)
{
    auto *n = static_cast<NestedDsp *>(arg);
    int32_t sum = 0;
    auto dsp = std::make_shared<Nyx::CCDSPTask>(n->session, "NyxTest_Add", int32_t{1}, int32_t{2}, &sum);
    dsp->Submit();
    dsp->WaitFinish();
    if (dsp->GetResult() == 0 && sum == 3) {
        n->results.fetch_add(1);
    }
    return RC_OK;
}

// Regression: with every worker busy in a CPU task that waits for a DSP task,
// the DSP tasks sat in the queue behind them and nothing ever finished (four
// detector instances in four threads).
TEST_F(NyxTask, DspTasksOfBusyWorkersDoNotWaitForAFreeWorker)
{
    NestedDsp nested;
    nested.session = StartedSession(2, 2, NYX_TEST_STUB_PATH);
    // Runs on a thread of its own so that the wait below can have a time limit; WaitFinish itself
    // has none.
    auto done = std::async(std::launch::async, [&] {
        std::vector<std::shared_ptr<Nyx::CTask<KRetCode>>> tasks;
        // Six tasks for two workers: both can block at once while the others wait in the queue,
        // the arrangement that would hang if DSP tasks needed a free worker.
        for (int i = 0; i < 6; ++i) {
            tasks.push_back(std::make_shared<Nyx::CTask<KRetCode>>(&CpuTaskCallingTheDsp, &nested, nested.session));
            tasks.back()->Submit();
        }
        for (auto &t : tasks) {
            t->WaitFinish();
        }
    });
    if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "CPU tasks waiting for DSP tasks never finished";
        // Flushed by hand because _Exit does not have to write buffered output. Returning normally
        // would hang, since the destructor of a future from std::async waits for its thread.
        std::fflush(stdout);
        std::_Exit(1);  // the pool is deadlocked: the process cannot end normally
    }
    EXPECT_EQ(nested.results.load(), 6);
    EXPECT_EQ(Nyx::UninitRuntime(nested.session), 0);
}

TEST_F(NyxTask, WorkersCarryTheSessionNameInTheirThreadName)
{
    auto session = StartedSession(1, 1, NYX_TEST_STUB_PATH);
    struct NameProbe {
        // Linux limits thread names to 15 characters and a terminator. The worker's name is the
        // session name followed by -w and its index, here 0 in a pool of one.
        char name[16] = {};
    } probe;
    auto task = std::make_shared<Nyx::CTask<KRetCode>>(
        [](void *arg) -> KRetCode {
            pthread_getname_np(pthread_self(), static_cast<NameProbe *>(arg)->name, 16);
            return RC_OK;
        },
        &probe, session);
    task->Submit();
    task->WaitFinish();
    EXPECT_STREQ(probe.name, "NyxTest-w0");
    Nyx::UninitRuntime(session);
}

TEST(NyxProcessSession, CreatedOnceWhateverTheThread)
{
    std::vector<Nyx::ISession *> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
        // Eight threads race for the first call. Each writes only its own element, so the vector
        // needs no lock.
        threads.emplace_back([&seen, i] { seen[i] = Nyx::GetSession().get(); });
    }
    for (auto &t : threads) {
        t.join();
    }
    ASSERT_NE(seen[0], nullptr);
    for (Nyx::ISession *s : seen) {
        EXPECT_EQ(s, seen[0]);
    }
    EXPECT_EQ(Nyx::GetSession().get(), seen[0]);
}

// A file that cannot be opened gives an empty string, so a missing log makes the searches below
// fail instead of stopping the test.
std::string ReadAll(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(NyxBuild, ConfiguresTheProcessSessionAndStartsIt)
{
    QOCF::AlgoSessionOption option;
    option.name = "QoMod";
    // The same three numbers that SetPoolParams takes in the other tests; the worker count of 4
    // checked below comes from setting2.
    option.setting1 = 7;
    option.setting2 = 4;
    option.setting3 = 2;
    option.dspStubPath = NYX_TEST_STUB_PATH;
    ASSERT_EQ(Nyx::Build(option), RC_OK);
    auto session = Nyx::GetSession();
    EXPECT_EQ(session->GetName(), "QoMod");
    EXPECT_EQ(session->GetDspStubPath(), NYX_TEST_STUB_PATH);
    EXPECT_EQ(session->GetWorkerCount(), 4);

    // Tasks built without a session use the process-wide one.
    int32_t sum = 0;
    auto add = std::make_shared<Nyx::CCDSPTask>("NyxTest_Add", int32_t{1}, int32_t{2}, &sum);
    add->Submit();
    add->WaitFinish();
    EXPECT_EQ(add->GetResult(), 0);
    EXPECT_EQ(sum, 3);

    // A second algorithm whose runtime start fails logs the failure and does
    // not take the runtime away from the first.
    std::string log = testing::TempDir() + "nyx_build_log.txt";
    // An old log must go first, or its lines could satisfy the searches.
    std::remove(log.c_str());
    setenv("QOMOD_LOG_FILE", log.c_str(), 1);
    qomod_fault_configure("Nyx::InitRuntime:1");
    EXPECT_EQ(Nyx::Build(option), RC_Error);
    qomod_fault_configure("");
    unsetenv("QOMOD_LOG_FILE");
    EXPECT_NE(ReadAll(log).find("E/Vex.QoMod.MySession("), std::string::npos) << ReadAll(log);
    EXPECT_NE(ReadAll(log).find("]  Nyx::InitRuntime failed! ret =-1"), std::string::npos) << ReadAll(log);
    EXPECT_TRUE(session->IsRunning());

    // A single UninitRuntime stops the workers after two Build calls, so the failed Build must
    // have given back the reference its InitRuntime took.
    EXPECT_EQ(Nyx::UninitRuntime(session), 0);
    EXPECT_FALSE(session->IsRunning());
}

TEST(NyxBuild, HostStubPathComesFromTheEnvironmentOrSitsBesideTheLibrary)
{
    setenv("QOMOD_DSP_STUB", "/opt/stub/libX.so", 1);
    EXPECT_EQ(Nyx::DspStubPathSetting(), "/opt/stub/libX.so");
    // A variable that is set but empty counts as unset, so both give the same fallback path.
    setenv("QOMOD_DSP_STUB", "", 1);
    std::string fallback = Nyx::DspStubPathSetting();
    unsetenv("QOMOD_DSP_STUB");
    EXPECT_EQ(Nyx::DspStubPathSetting(), fallback);
    // Here the library code lives in the test executable.
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void *>(&Nyx::DspStubPathSetting), &info), 0);
    std::string self = info.dli_fname;
    // Keeps everything up to the last slash: /a/b/test becomes /a/b/ plus the stub's name. Without
    // a slash, rfind gives npos, adding 1 wraps to 0 and only the bare name is left.
    EXPECT_EQ(fallback, self.substr(0, self.rfind('/') + 1) + "libMOJDspAlgo_stub.so");
}

} // namespace
