/*
 * Drives the mask service through its client calls open, Init, Process, Deinit and close, and
 * compares its output with MorphOpen3x3Ref run on the same input. The handle from open ties the
 * calls together, and Process works only between Init and Deinit. Mask owns the pixel buffers and
 * Records points the call's parameter records at them, so a Mask has to outlive its Records. Other
 * tests cover rejected input, the library search, injected faults, and calls that race with each
 * other, with Deinit and with close.
 */
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "MorphOpen.h"
#include "dsp/MOJDspAlgo.h"
#include "qomod_platform/fault.h"

namespace {

namespace fs = std::filesystem;

// Frames are 320 by 240 with a stride equal to the width, so each buffer holds exactly 76800 bytes
// without padding.
constexpr int kW = 320;
constexpr int kH = 240;
constexpr int kLen = kW * kH;

// Restores ADSP_LIBRARY_PATH when a test leaves.
class ScopedEnv {
public:
    // A null value removes the variable for the lifetime of the object instead of setting it.
    ScopedEnv(const char *name, const char *value) : mName(name)
    {
        const char *old = std::getenv(name);
        mHad = old != nullptr;
        if (mHad) {
            // Copied at once, because the pointer from getenv may stop being valid when setenv
            // changes the variable.
            mOld = old;
        }
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnv()
    {
        if (mHad) {
            setenv(mName.c_str(), mOld.c_str(), 1);
        } else {
            unsetenv(mName.c_str());
        }
    }

private:
    std::string mName, mOld;
    // Kept apart from the value, since a variable that was empty and one that was absent have to
    // be restored differently.
    bool mHad;
};

struct Mask {
    std::vector<uint8_t> src, dst, tmp;
    // The output starts as 0xEE, which no mask of zeros and ones contains, so a test can tell an
    // untouched buffer from a written one.
    Mask() : src(kLen), dst(kLen, 0xEE), tmp(kLen) {}
};

// Blocks of random sizes with specks and thin lines around them, the kind of
// mask the stage sends.
void FillMask(std::vector<uint8_t> &m, unsigned seed)
{
    // The generator's sequence is fixed by the C++ standard, so a seed gives the same mask on
    // every run and a failure can be repeated.
    std::mt19937 rng(seed);
    std::fill(m.begin(), m.end(), 0);
    for (int k = 0; k < 12; ++k) {
        // Sides run from 1 to 40 pixels, and blocks are clipped at the frame: x0 = 310 with a
        // width of 40 stops at column 320. A 3x3 opening removes what is thinner than three
        // pixels, so there are parts to remove and parts to keep.
        int bw = 1 + rng() % 40, bh = 1 + rng() % 40, x0 = rng() % kW, y0 = rng() % kH;
        for (int y = y0; y < std::min(kH, y0 + bh); ++y) {
            for (int x = x0; x < std::min(kW, x0 + bw); ++x) {
                m[y * kW + x] = 1;
            }
        }
    }
    for (int k = 0; k < 500; ++k) {
        m[rng() % kLen] = 1;
    }
}

std::vector<uint8_t> Reference(const std::vector<uint8_t> &src)
{
    std::vector<uint8_t> tmp(kLen), dst(kLen);
    mojdsp::MorphOpen3x3Ref(src.data(), tmp.data(), dst.data(), kW, kH, kW);
    return dst;
}

// Holds raw pointers into the Mask. Refilling a buffer in place keeps them valid, while resizing
// one of the vectors would not.
struct Records {
    MOJDspAlgo_ProcessInParams in{};
    MOJDspAlgo_ProcessOutParms out{};
    explicit Records(Mask &m)
    {
        in = {m.src.data(), kLen, kW, kH, kW};
        out.dst = m.dst.data();
        out.dstLen = kLen;
        out.tmp = m.tmp.data();
        out.tmpLen = kLen;
        out.width = kW;
        out.height = kH;
        out.stride = kW;
    }
};

class DspService : public testing::Test {
protected:
    void SetUp() override
    {
        qomod_fault_configure("");
        std::memset(mName, 0, sizeof(mName));
        std::strcpy(mName, "MotionObjectDetect");
        // The 64 is the size of the name buffer and not the length of the text. The limits that
        // follow allow 480 rows, 640 columns and a stride of 640. The record points at mName,
        // which is why both live in the fixture.
        mInit = {mName, 64, 480, 640, 640};
    }
    void TearDown() override { qomod_fault_configure(""); }

    // Uses EXPECT because ASSERT works only in functions that return nothing. After a failed open
    // the handle is 0, and the later calls then report it as bad.
    uint64_t OpenAndInit()
    {
        uint64_t h = 0;
        EXPECT_EQ(MOJDspAlgo_open(MOJDSPALGO_SESSION_URI, &h), 0);
        EXPECT_EQ(MOJDspAlgo_Init(h, &mInit), 0);
        return h;
    }
    void Shutdown(uint64_t h)
    {
        EXPECT_EQ(MOJDspAlgo_Deinit(h), 0);
        EXPECT_EQ(MOJDspAlgo_close(h), 0);
    }

    char mName[64];
    MOJDspAlgo_InitParams mInit{};
};

TEST_F(DspService, CleansAMaskLikeTheOpening)
{
    uint64_t h = OpenAndInit();
    Mask m;
    FillMask(m.src, 1);
    Records r(m);
    ASSERT_EQ(MOJDspAlgo_Process(h, &r.in, &r.out), 0);
    EXPECT_EQ(m.dst, Reference(m.src));
    Shutdown(h);
}

TEST_F(DspService, OpenRejectsBadUris)
{
    // The codes separate three stages: a URI with a wrong form, domain or version is refused as
    // such, a well-formed one may name a library that is not found, and a library that is found
    // may lack the entry.
    struct Case {
        const char *uri;
        int rc;
    };
    const Case cases[] = {
        {nullptr, MOJDSP_EBADURI},
        {"", MOJDSP_EBADURI},
        {"http:///libMOJDspAlgo_skel.so?MOJDspAlgo_skel_handle_invoke&_modver=1.0&_dom=cdsp", MOJDSP_EBADURI},
        {"file:///?MOJDspAlgo_skel_handle_invoke&_dom=cdsp", MOJDSP_EBADURI},
        {"file:///libMOJDspAlgo_skel.so", MOJDSP_EBADURI},
        {"file:///libMOJDspAlgo_skel.so?&_dom=cdsp", MOJDSP_EBADURI},
        {"file:///../lib/libMOJDspAlgo_skel.so?MOJDspAlgo_skel_handle_invoke&_modver=1.0&_dom=cdsp", MOJDSP_EBADURI},
        {"file:///libMOJDspAlgo_skel.so?MOJDspAlgo_skel_handle_invoke&_modver=1.0&_dom=adsp", MOJDSP_EBADURI},
        {"file:///libMOJDspAlgo_skel.so?MOJDspAlgo_skel_handle_invoke&_modver=2.0&_dom=cdsp", MOJDSP_EBADURI},
        {"file:///libMOJDspAlgo_skel.so?No;Such(Entry)&_dom=cdsp", MOJDSP_EBADURI},
        {"file:///libMissingSkel.so?MOJDspAlgo_skel_handle_invoke&_modver=1.0&_dom=cdsp", MOJDSP_ENOSUCHLIB},
        {"file:///libMOJDspAlgo_skel.so?NoSuchEntry&_modver=1.0&_dom=cdsp", MOJDSP_ENOSUCHSYM},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.uri != nullptr ? c.uri : "(null)");
        // A recognisable value that must survive, because open writes the handle only when it
        // succeeds.
        uint64_t h = 0x1234;
        EXPECT_EQ(MOJDspAlgo_open(c.uri, &h), c.rc);
        EXPECT_EQ(h, 0x1234u);
    }
    EXPECT_EQ(MOJDspAlgo_open(MOJDSPALGO_SESSION_URI, nullptr), MOJDSP_EBADPARM);
}

// Linux lists the files mapped into the process here, so a path that appears shows which copy of
// the library was really loaded.
bool MapsContain(const std::string &path)
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find(path) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The service library is looked up through ADSP_LIBRARY_PATH (';'-separated,
// empty and missing entries skipped) before the client library's directory.
TEST_F(DspService, FindsTheServiceThroughAdspLibraryPath)
{
    // The process id keeps test runs at the same time out of each other's directory.
    fs::path dir = fs::temp_directory_path() / ("mojdsp_search_" + std::to_string(getpid()));
    fs::create_directories(dir);
    // This name does not exist beside the client library, so only the search path can find it. The
    // second copy keeps the regular name and tests which location comes first.
    fs::copy_file(MOJDSP_SKEL_PATH, dir / "libCopiedSkel.so", fs::copy_options::overwrite_existing);
    fs::copy_file(MOJDSP_SKEL_PATH, dir / "libMOJDspAlgo_skel.so", fs::copy_options::overwrite_existing);
    const std::string copiedUri = "file:///libCopiedSkel.so?MOJDspAlgo_skel_handle_invoke&_modver=1.0&_dom=cdsp";
    uint64_t h = 0;
    {
        ScopedEnv env("ADSP_LIBRARY_PATH", nullptr);
        EXPECT_EQ(MOJDspAlgo_open(copiedUri.c_str(), &h), MOJDSP_ENOSUCHLIB);
    }
    {
        // A missing directory and an empty entry stand before the real one, so a search that gives
        // up at either would not find the copy.
        const std::string path = "/nonexistent/dir;;" + dir.string();
        ScopedEnv env("ADSP_LIBRARY_PATH", path.c_str());
        ASSERT_EQ(MOJDspAlgo_open(copiedUri.c_str(), &h), 0);
        EXPECT_TRUE(MapsContain((dir / "libCopiedSkel.so").string()));
        EXPECT_EQ(MOJDspAlgo_Init(h, &mInit), 0);
        Mask m;
        FillMask(m.src, 2);
        Records r(m);
        EXPECT_EQ(MOJDspAlgo_Process(h, &r.in, &r.out), 0);
        EXPECT_EQ(m.dst, Reference(m.src));
        Shutdown(h);

        // The same name exists beside the client too: the search path wins.
        ASSERT_EQ(MOJDspAlgo_open(MOJDSPALGO_SESSION_URI, &h), 0);
        EXPECT_TRUE(MapsContain((dir / "libMOJDspAlgo_skel.so").string()));
        // Closed without an Init: a session that was only opened can be closed directly.
        EXPECT_EQ(MOJDspAlgo_close(h), 0);
    }
    fs::remove_all(dir);
}

TEST_F(DspService, ProcessRejectsBadHandlesAndRecords)
{
    uint64_t h = OpenAndInit();
    Mask m;
    FillMask(m.src, 3);
    Mask other;
    struct Case {
        const char *what;
        // A plain function pointer, which the captureless lambdas convert to. Null marks the case
        // where the whole input record is null.
        void (*edit)(Records &, Mask &, Mask &);
        int rc;
    };
    // The limits are tested just past their edge: srcLen is one byte short of 76800, and tmp at
    // the last byte of src shares a single byte with it. That tmp range also runs past its vector,
    // so the call must refuse it before touching any memory.
    const Case cases[] = {
        {"null in", nullptr, MOJDSP_EBADPARM},
        {"null src", [](Records &r, Mask &, Mask &) { r.in.src = nullptr; }, MOJDSP_EBADPARM},
        {"null dst", [](Records &r, Mask &, Mask &) { r.out.dst = nullptr; }, MOJDSP_EBADPARM},
        {"null tmp", [](Records &r, Mask &, Mask &) { r.out.tmp = nullptr; }, MOJDSP_EBADPARM},
        {"srcLen short", [](Records &r, Mask &, Mask &) { r.in.srcLen = kLen - 1; }, MOJDSP_EBADPARM},
        {"dstLen short", [](Records &r, Mask &, Mask &) { r.out.dstLen = 100; }, MOJDSP_EBADPARM},
        {"tmpLen short", [](Records &r, Mask &, Mask &) { r.out.tmpLen = 0; }, MOJDSP_EBADPARM},
        {"negative length", [](Records &r, Mask &, Mask &) { r.in.srcLen = -1; }, MOJDSP_EBADPARM},
        {"stride below width", [](Records &r, Mask &, Mask &) { r.in.stride = r.out.stride = kW - 1; },
         MOJDSP_EBADPARM},
        {"zero height", [](Records &r, Mask &, Mask &) { r.in.height = r.out.height = 0; }, MOJDSP_EBADPARM},
        {"width above the initialised limit",
         [](Records &r, Mask &, Mask &) {
             // One row of 641 pixels needs far less than the buffers hold, so only the width limit
             // given to Init can be the reason for the refusal. The height case does the same with
             // 481 rows of one pixel.
             r.in.width = r.out.width = r.in.stride = r.out.stride = 641;
             r.in.height = r.out.height = 1;
         },
         MOJDSP_EBADPARM},
        {"height above the initialised limit",
         [](Records &r, Mask &, Mask &) {
             r.in.height = r.out.height = 481;
             r.in.width = r.out.width = r.in.stride = r.out.stride = 1;
         },
         MOJDSP_EBADPARM},
        {"geometry differs between records", [](Records &r, Mask &, Mask &) { r.out.height = kH - 1; },
         MOJDSP_EBADPARM},
        {"dst is src", [](Records &r, Mask &m, Mask &) { r.out.dst = m.src.data(); }, MOJDSP_EBADPARM},
        {"tmp overlaps dst", [](Records &r, Mask &m, Mask &) { r.out.tmp = m.dst.data() + 7; }, MOJDSP_EBADPARM},
        {"tmp overlaps src", [](Records &r, Mask &m, Mask &) { r.out.tmp = m.src.data() + kLen - 1; },
         MOJDSP_EBADPARM},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Refilled for each case, and the records are rebuilt, so no edit or written byte carries
        // over into the next one.
        std::fill(m.dst.begin(), m.dst.end(), 0xEE);
        Records r(m);
        // The comma expression applies the edit first and then makes the call with the changed
        // records.
        int rc = c.edit == nullptr ? MOJDspAlgo_Process(h, nullptr, &r.out)
                                   : (c.edit(r, m, other), MOJDspAlgo_Process(h, &r.in, &r.out));
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(m.dst, std::vector<uint8_t>(kLen, 0xEE)) << "dst written on failure";
    }
    Records r(m);
    EXPECT_EQ(MOJDspAlgo_Process(h, &r.in, nullptr), MOJDSP_EBADPARM);
    // Zero, a small number, the neighbour of a live handle and all bits set. The service has to
    // recognise handles it gave out, since using such a value as an address would crash.
    for (uint64_t bad : {uint64_t{0}, uint64_t{1}, h + 1, ~uint64_t{0}}) {
        EXPECT_EQ(MOJDspAlgo_Process(bad, &r.in, &r.out), MOJDSP_EBADHANDLE) << bad;
        EXPECT_EQ(MOJDspAlgo_Init(bad, &mInit), MOJDSP_EBADHANDLE) << bad;
        EXPECT_EQ(MOJDspAlgo_Deinit(bad), MOJDSP_EBADHANDLE) << bad;
        EXPECT_EQ(MOJDspAlgo_close(bad), MOJDSP_EBADHANDLE) << bad;
    }
    EXPECT_EQ(m.dst, std::vector<uint8_t>(kLen, 0xEE));
    Shutdown(h);
    // A closed handle is dead for good.
    EXPECT_EQ(MOJDspAlgo_Process(h, &r.in, &r.out), MOJDSP_EBADHANDLE);
    EXPECT_EQ(MOJDspAlgo_close(h), MOJDSP_EBADHANDLE);
}

// Walks the session through its states: opened, initialised, deinitialised and initialised again.
// A call in the wrong state returns MOJDSP_EBADSTATE and changes nothing, so the session can go on
// from where it was.
TEST_F(DspService, SessionStates)
{
    uint64_t h = 0;
    ASSERT_EQ(MOJDspAlgo_open(MOJDSPALGO_SESSION_URI, &h), 0);
    Mask m;
    FillMask(m.src, 4);
    Records r(m);
    EXPECT_EQ(MOJDspAlgo_Process(h, &r.in, &r.out), MOJDSP_EBADSTATE) << "before Init";
    EXPECT_EQ(MOJDspAlgo_Deinit(h), MOJDSP_EBADSTATE) << "Deinit before Init";

    char wrong[64] = "SomethingElse";
    MOJDspAlgo_InitParams bad = mInit;
    bad.name = wrong;
    EXPECT_EQ(MOJDspAlgo_Init(h, &bad), MOJDSP_EBADPARM) << "unknown algorithm";
    // The algorithm name has exactly 18 characters, so the copy fills the array and leaves no room
    // for a terminator. With nameLen 18 the service has to refuse it instead of reading past the
    // end.
    char unterminated[18];
    std::memcpy(unterminated, "MotionObjectDetect", 18);
    bad.name = unterminated;
    bad.nameLen = 18;
    EXPECT_EQ(MOJDspAlgo_Init(h, &bad), MOJDSP_EBADPARM) << "name without its terminator";
    // Starts again from the good parameters, so the stride limit of 639 below a width of 640 is
    // the only thing wrong.
    bad = mInit;
    bad.maxStride = bad.maxWidth - 1;
    EXPECT_EQ(MOJDspAlgo_Init(h, &bad), MOJDSP_EBADPARM) << "stride limit below width limit";
    EXPECT_EQ(MOJDspAlgo_Init(h, nullptr), MOJDSP_EBADPARM);

    // Succeeds on the same handle, which shows that the refused attempts above left the session
    // uninitialised.
    ASSERT_EQ(MOJDspAlgo_Init(h, &mInit), 0);
    EXPECT_EQ(MOJDspAlgo_Init(h, &mInit), MOJDSP_EBADSTATE) << "second Init";
    EXPECT_EQ(MOJDspAlgo_Process(h, &r.in, &r.out), 0);
    EXPECT_EQ(MOJDspAlgo_Deinit(h), 0);
    EXPECT_EQ(MOJDspAlgo_Process(h, &r.in, &r.out), MOJDSP_EBADSTATE) << "after Deinit";
    EXPECT_EQ(MOJDspAlgo_Deinit(h), MOJDSP_EBADSTATE) << "second Deinit";
    // Initialised again after a Deinit, the session serves again.
    ASSERT_EQ(MOJDspAlgo_Init(h, &mInit), 0);
    EXPECT_EQ(MOJDspAlgo_Process(h, &r.in, &r.out), 0);
    EXPECT_EQ(m.dst, Reference(m.src));
    // Closing without Deinit releases the session's workers too.
    EXPECT_EQ(MOJDspAlgo_close(h), 0);
}

TEST_F(DspService, FaultPointsFailEachFunction)
{
    const char *names[] = {"MOJDspAlgo_open", "MOJDspAlgo_Init", "MOJDspAlgo_Process", "MOJDspAlgo_Deinit",
                           "MOJDspAlgo_close"};
    for (const char *name : names) {
        SCOPED_TRACE(name);
        // Arms one function per round, for its first call only, and then runs the full sequence to
        // see how the others react.
        qomod_fault_configure((std::string(name) + ":1").c_str());
        Mask m;
        FillMask(m.src, 5);
        Records r(m);
        uint64_t h = 0;
        int rcOpen = MOJDspAlgo_open(MOJDSPALGO_SESSION_URI, &h);
        if (std::strcmp(name, "MOJDspAlgo_open") == 0) {
            EXPECT_EQ(rcOpen, MOJDSP_EFAULT);
            EXPECT_EQ(h, 0u);
            // Without a handle there is nothing to initialise or close, so this round ends here.
            continue;
        }
        ASSERT_EQ(rcOpen, 0);
        int rcInit = MOJDspAlgo_Init(h, &mInit);
        int rcProcess = MOJDspAlgo_Process(h, &r.in, &r.out);
        int rcDeinit = MOJDspAlgo_Deinit(h);
        int rcClose = MOJDspAlgo_close(h);
        EXPECT_EQ(rcInit, std::strcmp(name, "MOJDspAlgo_Init") == 0 ? MOJDSP_EFAULT : 0);
        if (std::strcmp(name, "MOJDspAlgo_Process") == 0) {
            EXPECT_EQ(rcProcess, MOJDSP_EFAULT);
            EXPECT_EQ(m.dst, std::vector<uint8_t>(kLen, 0xEE));
        }
        // Deinit depends on what Init did: if Init was the function that failed, the session was
        // never initialised and Deinit answers MOJDSP_EBADSTATE. In the remaining rounds it
        // succeeds.
        EXPECT_EQ(rcDeinit, std::strcmp(name, "MOJDspAlgo_Deinit") == 0 ? MOJDSP_EFAULT : (rcInit == 0 ? 0 : MOJDSP_EBADSTATE));
        if (std::strcmp(name, "MOJDspAlgo_close") == 0) {
            EXPECT_EQ(rcClose, MOJDSP_EFAULT);
            // Cleared so that the second close reports the state of the handle and not an injected
            // fault.
            qomod_fault_configure("");
            // A faulted close still closes (nothing may leak): the handle is gone.
            EXPECT_EQ(MOJDspAlgo_close(h), MOJDSP_EBADHANDLE) << "a failed close left the session open";
        } else {
            EXPECT_EQ(rcClose, 0);
        }
    }
}

// The two masks of a frame arrive from two threads on one handle.
TEST_F(DspService, TwoThreadsOnOneHandle)
{
    uint64_t h = OpenAndInit();
    std::atomic<int> failures{0};
    // Each thread has its own buffers and shares only the handle. The seeds run from 100 to 249
    // and from 1000 to 1149, so the threads send different masks and a result mixed up between
    // them would not match.
    auto worker = [&](unsigned seed, const char *name) {
        pthread_setname_np(pthread_self(), name);
        Mask m;
        Records r(m);
        for (int i = 0; i < 150; ++i) {
            FillMask(m.src, seed + i);
            // Failures are counted and checked after the join. The destination is not cleared
            // between rounds, but a result left from the previous seed would not match the new
            // reference.
            if (MOJDspAlgo_Process(h, &r.in, &r.out) != 0 || m.dst != Reference(m.src)) {
                failures.fetch_add(1);
            }
        }
    };
    std::thread a(worker, 100u, "test.diff");
    std::thread b(worker, 1000u, "test.flow");
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
    Shutdown(h);
}

// A close racing the calls on its handle: every call either completes with a
// correct mask or fails cleanly with a bad handle.
// Deinit racing the calls on its handle: once it has returned no call is
// still writing a mask. The main thread rewrites the destination right after
// Deinit; a call admitted before and still running would overwrite it (and
// race with the rewrite, which the thread sanitizer reports).
TEST_F(DspService, DeinitWaitsForTheCallsInFlight)
{
    for (int round = 0; round < 20; ++round) {
        uint64_t h = OpenAndInit();
        Mask m;
        Records r(m);
        FillMask(m.src, 300 + round);
        std::atomic<int> wrong{0};
        // Set after the first call has returned, so that Deinit meets a session already in use and
        // not a thread that has yet to start.
        std::atomic<bool> started{false};
        std::thread t([&] {
            pthread_setname_np(pthread_self(), "test.proc");
            for (;;) {
                int rc = MOJDspAlgo_Process(h, &r.in, &r.out);
                started.store(true);
                // The normal way out: after Deinit the handle is still open, so calls answer bad
                // state. Any other failure counts as wrong.
                if (rc == MOJDSP_EBADSTATE) {
                    return;
                }
                if (rc != 0) {
                    wrong.fetch_add(1);
                    return;
                }
            }
        });
        while (!started.load()) {
            std::this_thread::yield();
        }
        EXPECT_EQ(MOJDspAlgo_Deinit(h), 0);
        // The thread may still be calling Process at this moment. The rewrite holds only because
        // calls admitted earlier have finished and later ones are refused before they write.
        std::fill(m.dst.begin(), m.dst.end(), 0xEE);
        t.join();
        EXPECT_EQ(m.dst, std::vector<uint8_t>(kLen, 0xEE)) << "a call wrote its mask after Deinit returned";
        EXPECT_EQ(wrong.load(), 0);
        // Closed only after the join, so the thread never sees a bad handle, which it would count
        // as wrong.
        EXPECT_EQ(MOJDspAlgo_close(h), 0);
    }
}

// Nothing waits for the thread to get going, so Deinit and close may land before, during or after
// its calls. The 20 rounds give the timing a chance to vary.
TEST_F(DspService, CloseWhileProcessing)
{
    for (int round = 0; round < 20; ++round) {
        uint64_t h = OpenAndInit();
        std::atomic<int> wrong{0};
        std::thread t([&] {
            pthread_setname_np(pthread_self(), "test.proc");
            Mask m;
            Records r(m);
            FillMask(m.src, round);
            const std::vector<uint8_t> want = Reference(m.src);
            for (int i = 0; i < 50; ++i) {
                // Cleared before each call, because the input stays the same and an old result
                // would otherwise pass for a new one.
                std::fill(m.dst.begin(), m.dst.end(), 0xEE);
                int rc = MOJDspAlgo_Process(h, &r.in, &r.out);
                // Three outcomes are accepted: success with the exact mask, bad state between
                // Deinit and close, and bad handle after close. A success with a partly written
                // mask counts as wrong.
                if ((rc == 0 && m.dst != want) || (rc != 0 && rc != MOJDSP_EBADHANDLE && rc != MOJDSP_EBADSTATE)) {
                    wrong.fetch_add(1);
                }
            }
        });
        EXPECT_EQ(MOJDspAlgo_Deinit(h), 0);
        EXPECT_EQ(MOJDspAlgo_close(h), 0);
        // The thread has to end before wrong is read and before the variables it captured by
        // reference leave scope.
        t.join();
        EXPECT_EQ(wrong.load(), 0);
    }
}

} // namespace
