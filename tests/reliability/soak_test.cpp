// Long runs: one instance over many frames and four instances in four
// threads. No leak (the sanitizer builds), resident memory flat after the
// warm-up, no image-sized allocation per frame, and every thread's output
// identical to a single-threaded run of the same frames.
#include <gtest/gtest.h>

#include <execinfo.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "PipelineFixture.h"

using namespace qomod_reliability;

// Image-sized allocations counted process-wide: the smallest work image (a
// 320 x 240 mask) is 76800 bytes; per-frame lists stay below. The sanitizers own malloc,
// so the count is taken in plain builds only.
static std::atomic<long> gLargeAllocations{0};
static std::atomic<bool> gCounting{false};
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QOMOD_COUNTS_ALLOCATIONS 0
#else
#define QOMOD_COUNTS_ALLOCATIONS 1
// Where the first counted allocation came from, printed when the check fails.
static void *gFirstCaller[16];
static std::atomic<int> gFirstCallerDepth{0};

static void CountLarge(size_t size)
{
    if (size >= 320 * 240 && gCounting.load(std::memory_order_relaxed)) {
        if (gLargeAllocations.fetch_add(1, std::memory_order_relaxed) == 0) {
            gFirstCallerDepth = backtrace(gFirstCaller, 16);
        }
    }
}

extern "C" void *__libc_malloc(size_t);
extern "C" void *malloc(size_t size)
{
    CountLarge(size);
    return __libc_malloc(size);
}
extern "C" void *__libc_memalign(size_t, size_t);
extern "C" void *memalign(size_t alignment, size_t size)
{
    CountLarge(size);
    return __libc_memalign(alignment, size);
}
#endif

namespace {

long Frames(const char *var, long fallback)
{
    const char *v = std::getenv(var);
    long n = v != nullptr ? std::atol(v) : 0;
    return n > 0 ? n : fallback;
}

long ResidentKiB()
{
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Frames played forwards then backwards, so the loop has no jump.
const qomod_tools::Nv12Frame &PingPong(const std::vector<qomod_tools::Nv12Frame> &frames, long i)
{
    const long n = static_cast<long>(frames.size());
    const long k = i % (2 * n - 2);
    return frames[k < n ? k : 2 * n - 2 - k];
}

void *OpenInstance()
{
    static uint8_t allocator[32];
    static const std::string config = ConfigPath();
    MotionObjDetAlgoInitParam init{};
    init.configPath = config.c_str();
    init.pAllocator = allocator;
    void *handle = nullptr;
    EXPECT_EQ(MotionObjDetAlgoInit(&handle, &init, sizeof(init)), RC_OK);
    return handle;
}

std::vector<MotionObjDetOutput> RunFrames(const std::vector<qomod_tools::Nv12Frame> &frames, long count)
{
    std::vector<MotionObjDetOutput> out;
    void *handle = OpenInstance();
    if (handle == nullptr) {
        return out;
    }
    CallerRecords rec;
    out.reserve(count);
    for (long i = 0; i < count; ++i) {
        auto &param = rec.Fill(PingPong(frames, i));
        EXPECT_EQ(MotionObjDetAlgoProcess(handle, &param, sizeof(param)), RC_OK);
        out.push_back(param.output);
    }
    EXPECT_EQ(MotionObjDetAlgoDeinit(&handle), RC_OK);
    return out;
}

} // namespace

TEST(Soak, OneInstanceStaysFlatAndAllocatesNoImageBuffersPerFrame)
{
    const long total = Frames("QOMOD_SOAK_FRAMES", 10000);
    const auto frames = RenderFrames("shake", 60);
    ASSERT_EQ(frames.size(), 60u);
    void *handle = OpenInstance();
    ASSERT_NE(handle, nullptr);
#if QOMOD_COUNTS_ALLOCATIONS
    backtrace(gFirstCaller, 1);  // loads the unwinder before counting starts
#endif
    CallerRecords rec;
    const long warmup = std::min<long>(200, total / 4);
    long rssWarm = 0, results = 0;
    for (long i = 0; i < total; ++i) {
        if (i == warmup) {
            malloc_trim(0);
            rssWarm = ResidentKiB();
            gLargeAllocations = 0;
            gCounting = true;
        }
        auto &param = rec.Fill(PingPong(frames, i));
        ASSERT_EQ(MotionObjDetAlgoProcess(handle, &param, sizeof(param)), RC_OK) << "frame " << i;
        results += param.output.valid;
    }
    gCounting = false;
    malloc_trim(0);
    const long rssEnd = ResidentKiB();
    EXPECT_EQ(MotionObjDetAlgoDeinit(&handle), RC_OK);
    std::printf("soak: %ld frames, %ld with a result; resident %ld KiB after %ld frames, %ld KiB at the end; "
                "%ld image-sized allocations after the warm-up\n",
                total, results, rssWarm, warmup, rssEnd, gLargeAllocations.load());
    if (QOMOD_COUNTS_ALLOCATIONS) {
        EXPECT_EQ(gLargeAllocations.load(), 0) << "image-sized buffers allocated per frame";
#if QOMOD_COUNTS_ALLOCATIONS
        if (gFirstCallerDepth > 0) {
            std::fprintf(stderr, "first image-sized allocation after the warm-up:\n");
            backtrace_symbols_fd(gFirstCaller, gFirstCallerDepth, 2);
        }
#endif
    }
    // Under the sanitizers freed blocks sit in a quarantine and the resident
    // size grows by design; leaks are LeakSanitizer's to report there.
    if (QOMOD_COUNTS_ALLOCATIONS) {
        EXPECT_LT(rssEnd - rssWarm, 4096) << "resident memory grew by more than 4 MiB after the warm-up";
    }
    EXPECT_GT(results, total / 2);
}

TEST(Soak, FourInstancesInFourThreadsMatchASingleThreadedRun)
{
    const long perThread = Frames("QOMOD_SOAK_THREAD_FRAMES", 2000);
    const auto frames = RenderFrames("pan", 60, 5);
    ASSERT_EQ(frames.size(), 60u);
    const auto reference = RunFrames(frames, perThread);
    ASSERT_EQ(reference.size(), static_cast<size_t>(perThread));

    std::vector<std::vector<MotionObjDetOutput>> results(4);
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; ++k) {
        threads.emplace_back([&, k] { results[k] = RunFrames(frames, perThread); });
    }
    for (auto &t : threads) {
        t.join();
    }
    for (int k = 0; k < 4; ++k) {
        ASSERT_EQ(results[k].size(), reference.size()) << "thread " << k;
        long differing = 0;
        for (size_t i = 0; i < reference.size(); ++i) {
            differing += SameOutput(results[k][i], reference[i]) ? 0 : 1;
        }
        EXPECT_EQ(differing, 0) << "thread " << k << " differs from the single-threaded run";
    }
    std::printf("soak: 4 threads x %ld frames identical to the single-threaded run\n", perThread);
}
