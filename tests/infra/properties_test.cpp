/*
 * Checks how Vex::GetProperty turns property text into a bool and how Vex::GetDebugProperties
 * builds its record from sixteen properties. The GetProperty tests run in the test process and
 * unset what they set. The record tests run in child processes, because each needs a process where
 * the record has not been computed yet. Within a child, the inputs and the observer therefore have
 * to be in place before the first GetDebugProperties call.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/Properties.h"
#include "infra/infra_test_support.h"
#include "qomod_platform/system_properties.h"

namespace {

// Not one of the names that feed the debug record, so setting it does not disturb the other tests.
const char *const kProbe = "vendor.camera.vex.mod.test.probe";

TEST(GetProperty, BooleanRule)
{
    struct Case {
        const char *value;  // nullptr: unset
        bool expected;
    };
    // Text counts as true when it begins with 1 or with the word true, whatever the letter case in
    // these rows, and the rest is ignored, as in 10 and trueish. Blanks are not skipped and no
    // number is parsed, so " 1" and "01" are false.
    const Case cases[] = {
        {"1", true},     {"10", true},    {"true", true},  {"TRUE", true},   {"trueish", true},
        {"True", true},  {"1abc", true},  {"0", false},    {"yes", false},   {"on", false},
        {"t", false},    {"tru", false},  {"", false},     {" 1", false},    {"false", false},
        {"01", false},   {nullptr, false},
    };
    for (const Case &c : cases) {
        qomod_host_property_set(kProbe, c.value);
        // Streaming a null char pointer is undefined, so the unset row needs a text of its own in
        // the failure message.
        EXPECT_EQ(Vex::GetProperty(kProbe), c.expected) << (c.value != nullptr ? c.value : "(unset)");
    }
    qomod_host_property_set(kProbe, nullptr);
}

// The bypass switch is not part of the once-computed record: every read
// sees the current value.
TEST(GetProperty, BypassIsReadLive)
{
    EXPECT_STREQ(Vex::kBypassPropertyName, "vendor.camera.vex.mod.bypass");
    qomod_host_property_set(Vex::kBypassPropertyName, "1");
    EXPECT_TRUE(Vex::GetProperty(Vex::kBypassPropertyName));
    qomod_host_property_set(Vex::kBypassPropertyName, "0");
    EXPECT_FALSE(Vex::GetProperty(Vex::kBypassPropertyName));
    // The environment variable of the same name counts once the property itself is unset: the read
    // after the next line gives true from "true", and false again when the variable is gone.
    setenv(Vex::kBypassPropertyName, "true", 1);
    qomod_host_property_set(Vex::kBypassPropertyName, nullptr);
    EXPECT_TRUE(Vex::GetProperty(Vex::kBypassPropertyName));
    unsetenv(Vex::kBypassPropertyName);
    EXPECT_FALSE(Vex::GetProperty(Vex::kBypassPropertyName));
}

// The observer may be called from several threads at once, so names is filled under the mutex.
struct ReadLog {
    std::mutex mutex;
    std::vector<std::string> names;
};

// ctx must point to a ReadLog that lives until the observer is removed; the tests use a static
// one. The name is copied into a string, so the pointer is not kept.
void RecordRead(const char *name, void *ctx)
{
    auto *log = static_cast<ReadLog *>(ctx);
    std::lock_guard<std::mutex> lock(log->mutex);
    log->names.push_back(name);
}

// Every slot has its own property: each one set alone lands in its own
// field and nowhere else. Run in a child per property, since the record is
// computed once per process.
TEST(DebugProperties, EachPropertyFeedsItsOwnSlot)
{
    struct Slot {
        const char *property;
        // A pointer to member lets one loop both pick the field that should be set and visit all
        // the others.
        bool Vex::DebugProperties::*field;
    };
    const Slot slots[] = {
        {"vendor.camera.vex.mod.time.enable", &Vex::DebugProperties::timeEnable},
        {"vendor.camera.vex.mod.systrace.enable", &Vex::DebugProperties::systraceEnable},
        {"vendor.camera.vex.mod.debuglog.enable", &Vex::DebugProperties::debugLogEnable},
        {"vendor.camera.vex.mod.logi.disable", &Vex::DebugProperties::logIDisable},
        {"vendor.camera.vex.mod.dumpfile.enable", &Vex::DebugProperties::dumpFileEnable},
        {"vendor.camera.vex.mod.enableDumpDrawOrb.enable", &Vex::DebugProperties::enableDumpDrawOrb},
        {"vendor.camera.vex.mod.enableDumpDrawBox.enable", &Vex::DebugProperties::enableDumpDrawBox},
        {"vendor.camera.vex.mod.enableSaveDrawDump.enable", &Vex::DebugProperties::enableSaveDrawDump},
        {"vendor.camera.vex.mod.enableSaveWarpDump.enable", &Vex::DebugProperties::enableSaveWarpDump},
        {"vendor.camera.vex.mod.enableSaveDiff.enable", &Vex::DebugProperties::enableSaveDiff},
        {"vendor.camera.vex.mod.enableSaveDiffMask.enable", &Vex::DebugProperties::enableSaveDiffMask},
        {"vendor.camera.vex.mod.enableSaveDiffMorpho.enable", &Vex::DebugProperties::enableSaveDiffMorpho},
        {"vendor.camera.vex.mod.enableSaveOfPgm.enable", &Vex::DebugProperties::enableSaveOfPgm},
        {"vendor.camera.vex.mod.enableSaveOfGray.enable", &Vex::DebugProperties::enableSaveOfGray},
        {"vendor.camera.vex.mod.enableSaveOfInput.enable", &Vex::DebugProperties::enableSaveOfInput},
        {"vendor.camera.vex.mod.enableSaveOfMask.enable", &Vex::DebugProperties::enableSaveOfMask},
    };
    for (const Slot &s : slots) {
        EXPECT_IN_CHILD({
            qomod_host_property_set(s.property, "1");
            const Vex::DebugProperties &p = Vex::GetDebugProperties();
            for (const Slot &other : slots) {
                // The field must be true exactly when it belongs to the property that was set.
                // With time.enable set, timeEnable has to be true and systraceEnable false, so a
                // swapped pair shows up as two mismatches.
                if ((p.*other.field) != (other.field == s.field)) {
                    std::fprintf(stderr, "setting %s changed %s\n", s.property, other.property);
                    // Counting instead of stopping lets one run report every slot that is wrong.
                    ++qomod_test::ChildFailures();
                }
            }
            CHILD_CHECK(!p.memoryTraceEnable);
        }) << s.property;
    }
}

// The expected order is that of the reads, not of the slot table above: systrace comes before
// time, and Gray before Pgm. Comparing the whole list also catches an extra or a missing read.
// After the first call the test changes debuglog and expects the same address, the old value and
// no new entry in the log.
TEST(DebugProperties, ReadOnceInTheFixedOrder)
{
    EXPECT_IN_CHILD({
        static ReadLog log;
        qomod_host_property_set_observer(&RecordRead, &log);
        const std::vector<std::string> expected = {
            "vendor.camera.vex.mod.systrace.enable",
            "vendor.camera.vex.mod.time.enable",
            "vendor.camera.vex.mod.debuglog.enable",
            "vendor.camera.vex.mod.logi.disable",
            "vendor.camera.vex.mod.dumpfile.enable",
            "vendor.camera.vex.mod.enableDumpDrawOrb.enable",
            "vendor.camera.vex.mod.enableDumpDrawBox.enable",
            "vendor.camera.vex.mod.enableSaveDrawDump.enable",
            "vendor.camera.vex.mod.enableSaveWarpDump.enable",
            "vendor.camera.vex.mod.enableSaveDiff.enable",
            "vendor.camera.vex.mod.enableSaveDiffMask.enable",
            "vendor.camera.vex.mod.enableSaveDiffMorpho.enable",
            "vendor.camera.vex.mod.enableSaveOfGray.enable",
            "vendor.camera.vex.mod.enableSaveOfPgm.enable",
            "vendor.camera.vex.mod.enableSaveOfInput.enable",
            "vendor.camera.vex.mod.enableSaveOfMask.enable",
        };
        const Vex::DebugProperties *first = &Vex::GetDebugProperties();
        CHILD_CHECK(log.names == expected);
        // A later change is not seen: no property is read again.
        qomod_host_property_set("vendor.camera.vex.mod.debuglog.enable", "1");
        CHILD_CHECK(&Vex::GetDebugProperties() == first);
        CHILD_CHECK(!Vex::GetDebugProperties().debugLogEnable);
        CHILD_CHECK(log.names.size() == expected.size());
        qomod_host_property_set_observer(nullptr, nullptr);
    });
}

// The first computation may be reached from several threads at once: the
// properties are still read exactly once and every thread sees the whole record.
TEST(DebugProperties, FirstUseFromManyThreadsReadsOnce)
{
    EXPECT_IN_CHILD({
        static ReadLog log;
        qomod_host_property_set("vendor.camera.vex.mod.enableSaveOfMask.enable", "true");
        qomod_host_property_set_observer(&RecordRead, &log);
        std::vector<std::thread> threads;
        std::vector<int> seen(8, 0);
        for (int i = 0; i < 8; ++i) {
            // Each thread writes only its own element. That is free of races with vector<int>, but
            // would not be with vector<bool>, which packs neighbours into shared bytes. The
            // property checked is the last one read, so a half-filled record would most likely
            // still show 0.
            threads.emplace_back([&seen, i] { seen[i] = Vex::GetDebugProperties().enableSaveOfMask ? 1 : 0; });
        }
        for (std::thread &t : threads) {
            // The joins must come before the checks, which read log.names and seen without a lock.
            t.join();
        }
        CHILD_CHECK(log.names.size() == 16u);
        for (int s : seen) {
            CHILD_CHECK(s == 1);
        }
        qomod_host_property_set_observer(nullptr, nullptr);
    });
}

// Three sources meet in one record: time comes from the file, debuglog from the environment, and
// dumpfile from two file lines of which the second, 0, decides. The comment line and the blank
// line must not upset the reading.
TEST(DebugProperties, EnvironmentAndPropertyFileFeedTheRecord)
{
    qomod_test::TempFile file("qomod_props");
    file.Write("# debug switches\n"
               "vendor.camera.vex.mod.time.enable=1\n"
               "\n"
               "vendor.camera.vex.mod.dumpfile.enable=1\n"
               "vendor.camera.vex.mod.dumpfile.enable=0\n");
    // The file is written before the child starts, and the variable naming it is set inside, so
    // the parent's environment stays as it was.
    EXPECT_IN_CHILD({
        setenv("QOMOD_PROPERTY_FILE", file.c_str(), 1);
        setenv("vendor.camera.vex.mod.debuglog.enable", "TRUE", 1);
        const Vex::DebugProperties &p = Vex::GetDebugProperties();
        CHILD_CHECK(p.timeEnable);
        CHILD_CHECK(p.debugLogEnable);
        CHILD_CHECK(!p.dumpFileEnable);  // the last line for a name wins
    });
}

} // namespace
