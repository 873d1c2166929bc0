/*
 * Checks the host versions of three platform services: property lookup, the log writer and the
 * trace writer. Properties are fed through an override table, environment variables and a file,
 * and read back through __system_property_get. Log and trace output is read back from files and
 * compared with the expected text or parsed as JSON. These services keep process-wide state, so
 * the property fixture cleans up after each test and the trace tests run the writer in a child
 * process.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "infra/infra_test_support.h"
#include "infra/mini_json.h"
#include "qomod_platform/android_log.h"
#include "qomod_platform/fault.h"
#include "qomod_platform/system_properties.h"
#include "qomod_platform/trace.h"

namespace {

// Serves as property name and as environment variable name, because the lookup consults a variable
// of exactly the property's name.
const char *const kName = "vendor.camera.vex.mod.host.test";

std::string Get(const char *name, int *length = nullptr)
{
    // The buffer exceeds PROP_VALUE_MAX and is filled with 'z', so a value not terminated right
    // after its last character would come back with stray letters.
    char value[PROP_VALUE_MAX + 16];
    std::memset(value, 'z', sizeof(value));
    int n = __system_property_get(name, value);
    if (length != nullptr) {
        *length = n;
    }
    return value;
}

class HostProperties : public ::testing::Test {
protected:
    // Clears the three sources a value can come from and the fault switch, so nothing set in one
    // test decides a lookup in the next.
    void TearDown() override
    {
        qomod_host_property_clear_all();
        unsetenv(kName);
        unsetenv("QOMOD_PROPERTY_FILE");
        qomod_fault_configure("");
    }
};

// Adds the sources from the weakest to the strongest, so each lookup proves that the newcomer
// hides the ones before it.
TEST_F(HostProperties, OverrideThenEnvironmentThenFile)
{
    qomod_test::TempFile file("qomod_propfile");
    file.Write(std::string(kName) + "=from-file\n");
    setenv("QOMOD_PROPERTY_FILE", file.c_str(), 1);
    EXPECT_EQ(Get(kName), "from-file");
    setenv(kName, "from-env", 1);
    EXPECT_EQ(Get(kName), "from-env");
    qomod_host_property_set(kName, "from-table");
    EXPECT_EQ(Get(kName), "from-table");
    // A null value removes the override instead of storing an empty one, and the environment shows
    // through again.
    qomod_host_property_set(kName, nullptr);
    EXPECT_EQ(Get(kName), "from-env");
    // A variable set to "" still decides: the property reads as empty.
    setenv(kName, "", 1);
    // Starts at -1 so that the 0 checked below has to come from the lookup.
    int n = -1;
    EXPECT_EQ(Get(kName, &n), "");
    EXPECT_EQ(n, 0);
}

TEST_F(HostProperties, PropertyFileLines)
{
    qomod_test::TempFile file("qomod_propfile");
    file.Write("# comment line\n"
               "\n"
               "   \n"
               "vendor.camera.vex.mod.host.test=first\n"
               "not a property line\n"
               "#vendor.camera.vex.mod.host.test=commented\n"
               "  vendor.camera.vex.mod.host.test = spaced \r\n"
               "vendor.camera.vex.mod.other=x\n");
    setenv("QOMOD_PROPERTY_FILE", file.c_str(), 1);
    EXPECT_EQ(Get(kName), "spaced");  // last line wins, blanks and CR dropped
    EXPECT_EQ(Get("vendor.camera.vex.mod.other"), "x");
    EXPECT_EQ(Get("vendor.camera.vex.mod.absent"), "");
    // Changing the path takes effect at the next lookup: values from the former file are gone and
    // an unreadable file reads as unset.
    setenv("QOMOD_PROPERTY_FILE", "/nonexistent-qomod/props", 1);
    EXPECT_EQ(Get(kName), "");
}

TEST_F(HostProperties, UnsetValueIsEmptyAndLongValuesAreCut)
{
    int n = -1;
    EXPECT_EQ(Get(kName, &n), "");
    EXPECT_EQ(n, 0);
    // The value is cut to PROP_VALUE_MAX - 1 characters, which leaves room for the terminator, and
    // the returned length is that of the cut value.
    qomod_host_property_set(kName, std::string(200, 'v').c_str());
    EXPECT_EQ(Get(kName, &n), std::string(PROP_VALUE_MAX - 1, 'v'));
    EXPECT_EQ(n, PROP_VALUE_MAX - 1);
    EXPECT_EQ(__system_property_get(nullptr, nullptr), 0);
}

TEST_F(HostProperties, FaultPointReadsAsUnset)
{
    qomod_host_property_set(kName, "1");
    // The fault hits the second lookup alone; the stored override survives it, as the third lookup
    // shows.
    qomod_fault_configure("__system_property_get:2");
    EXPECT_EQ(Get(kName), "1");
    EXPECT_EQ(Get(kName), "");
    EXPECT_EQ(Get(kName), "1");
}

// ---- phone log ----------------------------------------------------------

int Log(int prio, const char *tag, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int rc = __android_log_vprint(prio, tag, format, args);
    va_end(args);
    return rc;
}

TEST(HostLog, BriefLineFormAppendedToTheLogFile)
{
    qomod_test::LogCapture log;
    log.Clear();
    qomod_test::TempFile keep("qomod_keep");
    const std::string pid = std::to_string(getpid());
    // Process is padded from 7 to 13 columns and 12 gets one leading blank, so the field widths
    // must survive the trip through va_list.
    EXPECT_GE(Log(ANDROID_LOG_ERROR, "Vex.QoMod.ModOf", "[%-13.13s, %3d] %s", "Process", 12, "failed"), 0);
    // The embedded line break is written as it is; the second line gets no prefix of its own.
    EXPECT_GE(Log(ANDROID_LOG_DEBUG, "Vex.QoMod.X", "two\nlines"), 0);
    EXPECT_EQ(log.Text(), "E/Vex.QoMod.ModOf(" + pid + "): [Process      ,  12] failed\n"
                          "D/Vex.QoMod.X(" + pid + "): two\nlines\n");
    EXPECT_EQ(Log(ANDROID_LOG_INFO, "T", nullptr), -EINVAL);
}

TEST(HostLog, StandardErrorWithoutTheLogFileVariable)
{
    unsetenv("QOMOD_LOG_FILE");
    qomod_test::TempFile err("qomod_stderr");
    // Flushed before the descriptor is swapped, so that text already buffered does not land in the
    // file.
    fflush(stderr);
    // Keeps the real standard error open under another number, so it can be put back after the one
    // logged line.
    int saved = dup(STDERR_FILENO);
    int fd = open(err.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    dup2(fd, STDERR_FILENO);
    close(fd);
    Log(ANDROID_LOG_WARN, "Vex.QoMod.Utils", "w %d", 5);
    dup2(saved, STDERR_FILENO);
    close(saved);
    EXPECT_EQ(err.Read(), "W/Vex.QoMod.Utils(" + std::to_string(getpid()) + "): w 5\n");
}

TEST(HostLog, FaultPointDropsTheLine)
{
    qomod_test::LogCapture log;
    // The first call returns a negative value and leaves no line; the second is written normally.
    qomod_fault_configure("__android_log_vprint:1");
    EXPECT_LT(Log(ANDROID_LOG_ERROR, "T", "lost"), 0);
    EXPECT_GE(Log(ANDROID_LOG_ERROR, "T", "kept"), 0);
    qomod_fault_configure("");
    EXPECT_EQ(log.Text(), "E/T(" + std::to_string(getpid()) + "): kept\n");
}

// ---- trace writer -------------------------------------------------------

TEST(HostTrace, ValidArrayAtExitAndNothingFromAForkedChild)
{
    qomod_test::TempFile trace("qomod_hosttrace");
    // Runs in a child because the closing bracket is written at process exit, and the parent can
    // parse the file only after that.
    EXPECT_IN_CHILD({
        setenv("QOMOD_TRACE_FILE", trace.c_str(), 1);
        CHILD_CHECK(!atrace_is_ready.load());
        atrace_setup();
        CHILD_CHECK(atrace_is_ready.load());
        CHILD_CHECK((atrace_enabled_tags.load() & ATRACE_TAG_CAMERA) != 0);
        atrace_begin_body("tab\there \"q\" back\\slash");
        // A forked child shares the open file but writes nothing, not even
        // the closing bracket at its exit.
        pid_t pid = fork();
        if (pid == 0) {
            // Leaving through std::exit runs the exit handlers the grandchild inherited, which is
            // the case under test.
            atrace_begin_body("from-grandchild");
            std::exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        atrace_end_body();
    });
    qomod_test::Json root;
    ASSERT_TRUE(qomod_test::JsonReader(trace.Read()).Parse(root)) << trace.Read();
    ASSERT_EQ(root.type, qomod_test::Json::Array);
    // One begin and one end record; a record from the grandchild would make three.
    ASSERT_EQ(root.items.size(), 2u) << trace.Read();
    // The tab, quotes and backslash come back unchanged, so the writer has to escape them for
    // JSON.
    EXPECT_EQ(root.items[0].Find("name")->text, "tab\there \"q\" back\\slash");
    EXPECT_EQ(root.items[0].Find("ph")->text, "B");
    EXPECT_EQ(root.items[0].Find("cat")->text, "camera");
    EXPECT_EQ(root.items[1].Find("ph")->text, "E");
}

TEST(HostTrace, EmptyRunIsStillAnArray)
{
    qomod_test::TempFile trace("qomod_hosttrace");
    // No record is written here, yet both brackets must be in the file by exit or the parse below
    // fails.
    EXPECT_IN_CHILD({
        setenv("QOMOD_TRACE_FILE", trace.c_str(), 1);
        atrace_setup();
    });
    qomod_test::Json root;
    ASSERT_TRUE(qomod_test::JsonReader(trace.Read()).Parse(root)) << trace.Read();
    EXPECT_EQ(root.type, qomod_test::Json::Array);
    EXPECT_TRUE(root.items.empty());
}

} // namespace
