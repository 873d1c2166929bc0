/*
 * Checks the step lines that Vex::Timer logs and the events that Vex::ScopedTrace writes against
 * exact expected text. Timer tests install a fake clock through UseFakeClock, so elapsed times are
 * fixed numbers, and compare the captured log with lines built by TimeLine. Trace tests write a
 * file inside EXPECT_IN_CHILD and then parse it with ReadTrace outside it. Properties and
 * environment variables are set inside those child bodies and are not restored there, and the
 * checks in them use CHILD_CHECK.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "infra/infra_test_support.h"
#include "infra/mini_json.h"
#include "infra/timer/Timer.h"
#include "qomod_platform/system_properties.h"

namespace {

// A clock the test drives: each read returns the next programmed value and
// counts the reads.
std::vector<int64_t> gTicks;
// Serves both as the index of the next tick and as the read count, so it may grow past
// gTicks.size().
size_t gReads = 0;

// Repeats the last tick once the list is used up, while still counting the read. gTicks must not
// be empty, because back() on an empty vector is undefined.
int64_t FakeClock()
{
    int64_t v = gReads < gTicks.size() ? gTicks[gReads] : gTicks.back();
    ++gReads;
    return v;
}

// Call this before the timer under test takes its first reading. The clock is handed over as a
// plain function pointer, which can carry no state, so the ticks and the count live in globals.
void UseFakeClock(std::vector<int64_t> ticks)
{
    gTicks = std::move(ticks);
    gReads = 0;
    Vex::SetTimerClock(&FakeClock);
}

// Builds a whole log line, process id included, so it must be called in the process that logs. The
// label is padded on the right to 40 columns: "step" is followed by 36 spaces before the colon.
std::string TimeLine(const std::string &tag, const std::string &label, const std::string &value)
{
    char buf[256];
    std::snprintf(buf, sizeof(buf), "I/Vex.QoMod.%s.Timer(%d): [Time] %-40s: %s\n", tag.c_str(), getpid(),
                  label.c_str(), value.c_str());
    return buf;
}

// The two reads are accounted for by Start and Stop, which leaves none for construction or
// destruction.
TEST(Timer, SuccessfulStepPrintsPaddedLabelAndMicroseconds)
{
    EXPECT_IN_CHILD({
        qomod_host_property_set("vendor.camera.vex.mod.time.enable", "1");
        qomod_test::LogCapture log;
        // 999 ns: shorter than one microsecond prints 0.
        UseFakeClock({1000, 1999});
        {
            Vex::Timer timer("MotionObjDetInterface");
            timer.Start("MotionObjDetAlgoProcess");
            timer.Stop();
        }
        CHILD_CHECK(log.Text() == TimeLine("MotionObjDetInterface", "MotionObjDetAlgoProcess", "0 us"));
        CHILD_CHECK(gReads == 2u);
    });
}

// The step lasts 2999999999 ns, one short of 3 s, so rounding would print 3 s, 3000 ms or 3000000
// us. Starting at 5 instead of 0 shows that the difference is printed and not the second reading.
TEST(Timer, UnitsTruncateTowardZero)
{
    EXPECT_IN_CHILD({
        qomod_host_property_set("vendor.camera.vex.mod.time.enable", "1");
        struct Case {
            int32_t unit;
            const char *expected;
        };
        const Case cases[] = {
            {Vex::TIMER_S, "2 s"},
            {Vex::TIMER_MS, "2999 ms"},
            {Vex::TIMER_US, "2999999 us"},
            {Vex::TIMER_NS, "2999999999 ns"},
        };
        for (const Case &c : cases) {
            qomod_test::LogCapture log;
            UseFakeClock({5, 5 + 2999999999LL});
            Vex::Timer timer("Unit", c.unit);
            timer.Start("step");
            timer.Stop();
            // The timer is still alive here, so a timer that is not deferred must have printed by
            // the end of Stop.
            CHILD_CHECK(log.Text() == TimeLine("Unit", "step", c.expected));
        }
    });
}

// The log must stay empty while the timer lives and hold both lines once its block ends. The steps
// take 3000 - 0 = 3 us and 52000 - 10000 = 42 us; the gap from 3000 to 10000 belongs to neither.
TEST(Timer, DeferredTimerPrintsItsRecordsInOrderAtDestruction)
{
    EXPECT_IN_CHILD({
        qomod_host_property_set("vendor.camera.vex.mod.time.enable", "true");
        qomod_test::LogCapture log;
        UseFakeClock({0, 3000, 10000, 10000 + 42000});
        {
            Vex::Timer timer("Deferred", Vex::TIMER_US, true);
            timer.Start("first");
            timer.Stop();
            timer.Start("second");
            timer.Stop();
            CHILD_CHECK(log.Text() == "");
        }
        CHILD_CHECK(log.Text() == TimeLine("Deferred", "first", "3 us") + TimeLine("Deferred", "second", "42 us"));
    });
}

// Covers both modes, since a deferred timer could otherwise print the open step from its
// destructor.
TEST(Timer, StepLeftWithoutStopPrintsNothing)
{
    EXPECT_IN_CHILD({
        qomod_host_property_set("vendor.camera.vex.mod.time.enable", "1");
        qomod_test::LogCapture log;
        UseFakeClock({0, 1000});
        {
            Vex::Timer timer("Failed");
            timer.Start("step");
        }
        {
            Vex::Timer deferred("Failed", Vex::TIMER_US, true);
            deferred.Start("step");
        }
        CHILD_CHECK(log.Text() == "");
    });
}

// Only the debug log property is set here. The zero read count shows that a disabled timer skips
// the clock itself and not just the printing.
TEST(Timer, TimeDisabledReadsNoClockAndPrintsNothingEvenWithDebugOn)
{
    EXPECT_IN_CHILD({
        qomod_host_property_set("vendor.camera.vex.mod.debuglog.enable", "1");
        qomod_test::LogCapture log;
        UseFakeClock({0, 1000});
        {
            Vex::ScopedTrace trace("step");
            Vex::Timer timer("Off");
            timer.Start("step");
            timer.Stop();
            Vex::Timer deferred("Off", Vex::TIMER_US, true);
            deferred.Start("step");
            deferred.Stop();
        }
        CHILD_CHECK(gReads == 0u);
        CHILD_CHECK(log.Text() == "");
    });
}

// ---- trace sections ----------------------------------------------------

struct TraceEvent {
    std::string name;
    // "B" opens a section and "E" closes the latest open one; an end event has an empty name.
    std::string phase;
    double pid;
    double tid;
    double ts;
};

::testing::AssertionResult ReadTrace(const std::string &text, std::vector<TraceEvent> &events)
{
    qomod_test::Json root;
    if (!qomod_test::JsonReader(text).Parse(root) || root.type != qomod_test::Json::Array) {
        return ::testing::AssertionFailure() << "not a JSON array: " << text;
    }
    // Events are appended in file order, and those read before a bad one stay in the vector on
    // failure.
    for (const qomod_test::Json &e : root.items) {
        const qomod_test::Json *name = e.Find("name");
        const qomod_test::Json *ph = e.Find("ph");
        const qomod_test::Json *pid = e.Find("pid");
        const qomod_test::Json *tid = e.Find("tid");
        const qomod_test::Json *ts = e.Find("ts");
        // An end event needs all five keys too. The ids and the time must be numbers, while name
        // and phase are only required to exist.
        if (name == nullptr || ph == nullptr || pid == nullptr || tid == nullptr || ts == nullptr ||
            pid->type != qomod_test::Json::Number || tid->type != qomod_test::Json::Number ||
            ts->type != qomod_test::Json::Number) {
            return ::testing::AssertionFailure() << "incomplete event in " << text;
        }
        events.push_back({name->text, ph->text, pid->number, tid->number, ts->number});
    }
    return ::testing::AssertionSuccess();
}

TEST(ScopedTrace, SectionsWriteAChromeTraceArrayWhenSystraceIsOn)
{
    qomod_test::TempFile trace("qomod_trace");
    qomod_test::TempFile pidFile("qomod_trace_pid");
    EXPECT_IN_CHILD({
        qomod_host_property_set("vendor.camera.vex.mod.systrace.enable", "1");
        setenv("QOMOD_TRACE_FILE", trace.c_str(), 1);
        pidFile.Write(std::to_string(getpid()));
        {
            Vex::ScopedTrace outer("MotionObjDetAlgoProcess");
            {
                Vex::ScopedTrace inner("label \"quoted\"\\");
            }
            std::thread worker([] { Vex::ScopedTrace t("CalcGrayDiff"); });
            worker.join();
            Vex::ScopedTrace closedEarly("__ModRegis__");
            closedEarly.Close();  // closing twice writes one end only
        }
    });
    std::vector<TraceEvent> events;
    ASSERT_TRUE(ReadTrace(trace.Read(), events));
    const double pid = std::stod(pidFile.Read());
    // The worker is joined before the next section opens, which fixes the order. The last two ends
    // belong to closedEarly, written by Close, and to the outer section, written by its
    // destructor.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"B", "MotionObjDetAlgoProcess"}, {"B", "label \"quoted\"\\"}, {"E", ""}, {"B", "CalcGrayDiff"},
        {"E", ""}, {"B", "__ModRegis__"}, {"E", ""}, {"E", ""},
    };
    ASSERT_EQ(events.size(), expected.size());
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].phase, expected[i].first) << i;
        if (expected[i].first == "B") {
            EXPECT_EQ(events[i].name, expected[i].second) << i;
        }
        EXPECT_EQ(events[i].pid, pid);
        if (i > 0) {
            EXPECT_GE(events[i].ts, events[i - 1].ts);
        }
    }
    // The worker's section carries its own thread id; the others the caller's.
    EXPECT_EQ(events[3].tid, events[4].tid);
    // Events 3 and 4 are the CalcGrayDiff pair; 0 and 7 are the begin and end of the outermost
    // section.
    EXPECT_NE(events[3].tid, events[0].tid);
    EXPECT_EQ(events[0].tid, events[7].tid);
}

TEST(ScopedTrace, DefaultFileInTheWorkingDirectory)
{
    // mkdtemp replaces the X characters in place, so the template must be a writable array.
    char dirTemplate[] = "/tmp/qomod_tracedir_XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    const std::string dir = dirTemplate;
    // The variable is removed so that an inherited value cannot override the default path, and the
    // directory is changed before the section opens.
    EXPECT_IN_CHILD({
        qomod_host_property_set("vendor.camera.vex.mod.systrace.enable", "1");
        unsetenv("QOMOD_TRACE_FILE");
        CHILD_CHECK(chdir(dir.c_str()) == 0);
        Vex::ScopedTrace t("ModOf_Process");
    });
    const std::string path = dir + "/qomod_trace.json";
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<TraceEvent> events;
    EXPECT_TRUE(ReadTrace(text, events));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "ModOf_Process");
    // The file goes first because rmdir removes only an empty directory.
    unlink(path.c_str());
    rmdir(dir.c_str());
}

// Naming a trace file is not enough to create one: the systrace property is not set in this body,
// so stat must fail afterwards.
TEST(ScopedTrace, SystraceOffWritesNoFile)
{
    char dirTemplate[] = "/tmp/qomod_notrace_XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    const std::string path = std::string(dirTemplate) + "/trace.json";
    EXPECT_IN_CHILD({
        setenv("QOMOD_TRACE_FILE", path.c_str(), 1);
        Vex::ScopedTrace t("ModOf_Process");
    });
    struct stat st;
    EXPECT_NE(stat(path.c_str(), &st), 0);
    rmdir(dirTemplate);
}

} // namespace
