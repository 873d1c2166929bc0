/*
 * Checks the log printers and the logger that holds one of them. Printer tests call Print through
 * CallPrint and compare the text that reaches a stream, a file or the captured phone log. Tests of
 * the QLOG macros and the logger run in forked children, since property values, the level mask and
 * the installed printer belong to the process and would carry over into later tests. Failures
 * there are counted by CHILD_CHECK and reach the parent as an exit code.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <regex>
#include <sstream>
#include <string>

#include "config/Properties.h"
#include "infra/infra_test_support.h"
#include "infra/log/Log.h"
#include "infra/log/Logger.h"
#include "infra/log/LogPrinter.h"
#include "qomod_platform/system_properties.h"

#undef LOG_TAG
// The QLOG macros print this tag, and the expected lines below spell it out, so both have to
// change together.
#define LOG_TAG "LogTest"

namespace {

// Print takes a va_list, so this wrapper builds one from ordinary arguments and hands back the
// printer's return code.
int CallPrint(Vex::ILogPrinter &printer, int level, const char *levelText, const char *tag, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int rc = printer.Print(level, levelText, tag, format, args);
    va_end(args);
    return rc;
}

std::string Formatted(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::string s = Vex::OStreamLogPrinter::FormatMessage(format, args);
    va_end(args);
    return s;
}

// Builds expected text with the C library rather than the code under test. Results over 511
// characters are cut, so it suits only short lines.
std::string Sprintf(const char *format, ...)
{
    char buf[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof(buf), format, args);
    va_end(args);
    return buf;
}

// ---- stream printer ----------------------------------------------------

TEST(OStreamLogPrinter, FieldLayoutAndTheAlignmentLeftSetAfterTheTag)
{
    std::ostringstream out;
    Vex::OStreamLogPrinter printer(out);
    ASSERT_EQ(CallPrint(printer, 8, "E ", "Tag", "value %d", 42), 0);
    const int pid = getpid();
    const int tid = gettid();
    // First line: numbers and the global tag right-aligned, the module tag left-aligned.
    std::string expected = Sprintf("%6d %6d E %20s%-10s: value 42\n", pid, tid, "Vex.QoMod.", "Tag");
    EXPECT_EQ(out.str(), expected);

    // The left alignment stays on the stream: every field of the next line is left-aligned.
    ASSERT_EQ(CallPrint(printer, 4, "W ", "ModuleTagLongerThanTen", "%s", "next"), 0);
    // A tag over ten characters is printed whole because a field width is only a minimum.
    expected += Sprintf("%-6d %-6d W %-20s%-10s: next\n", pid, tid, "Vex.QoMod.", "ModuleTagLongerThanTen");
    EXPECT_EQ(out.str(), expected);
}

TEST(OStreamLogPrinter, LongMessagesArePrintedWhole)
{
    // Around each size the buffer passes through while doubling from 1024.
    for (size_t length : {1u, 1023u, 1024u, 2047u, 2048u, 4095u, 4096u, 5000u, 8191u, 8192u, 20000u}) {
        // The end markers reveal a cut at either side; at length 1 the closing marker overwrites
        // the opening one.
        std::string message(length, 'm');
        message.front() = '<';
        message.back() = '>';
        std::ostringstream out;
        Vex::OStreamLogPrinter printer(out);
        ASSERT_EQ(CallPrint(printer, 2, "I ", "T", "%s", message.c_str()), 0);
        const std::string line = out.str();
        // Guards the unsigned subtractions below. A line ends with colon, space, message and
        // newline, so the message starts at size - length - 1 and the separator two characters
        // earlier.
        ASSERT_GE(line.size(), length + 1);
        EXPECT_EQ(line.substr(line.size() - length - 1), message + "\n") << length;
        EXPECT_EQ(line.substr(line.size() - length - 3, 2), ": ") << length;
    }
}

TEST(OStreamLogPrinter, FormatsArgumentsPastTheFirstBuffer)
{
    // The result has 3000 + 3 + 3000 = 6003 characters, too many for a first buffer of 1024.
    // Formatting again needs a fresh copy of the argument list, because the first attempt has used
    // it up.
    const std::string big(3000, 'a');
    EXPECT_EQ(Formatted("%s|%d|%s", big.c_str(), 7, big.c_str()), big + "|7|" + big);
}

// A conversion error is not a text that did not fit: growing the buffer
// would never end.
TEST(OStreamLogPrinter, UnformattableMessageIsEmptyInsteadOfGrowingForever)
{
    // A program starts in the C locale, where the euro sign has no multibyte form, so the
    // conversion fails with a negative result instead of a needed length.
    EXPECT_EQ(Formatted("%ls", L"\u20ac"), "");
    std::ostringstream out;
    Vex::OStreamLogPrinter printer(out);
    EXPECT_EQ(CallPrint(printer, 8, "E ", "T", "%ls", L"\u20ac"), 0);
    EXPECT_NE(out.str().find("T         : \n"), std::string::npos) << out.str();
}

TEST(OStreamLogPrinter, FailedStreamWritesNothing)
{
    for (auto bit : {std::ios::failbit, std::ios::badbit}) {
        std::ostringstream out;
        out.setstate(bit);
        Vex::OStreamLogPrinter printer(out);
        EXPECT_LT(CallPrint(printer, 8, "E ", "T", "x"), 0);
        EXPECT_EQ(out.str(), "");
    }
}

TEST(OStreamLogPrinter, StringOverloadPrintsTheSameLine)
{
    std::ostringstream a;
    std::ostringstream b;
    Vex::OStreamLogPrinter pa(a);
    Vex::OStreamLogPrinter pb(b);
    CallPrint(pa, 2, "I ", "Same", "n=%d", 5);
    struct Helper {
        static int Call(Vex::ILogPrinter &p, const std::string &format, ...)
        {
            va_list args;
            va_start(args, format);
            int rc = p.Print(2, std::string("I "), std::string("Same"), format, args);
            va_end(args);
            return rc;
        }
    };
    Helper::Call(pb, std::string("n=%d"), 5);
    EXPECT_EQ(a.str(), b.str());
}

TEST(FileLogPrinter, TruncatesTheFileAndWritesLines)
{
    qomod_test::TempFile file("qomod_filelog");
    file.Write("old content\n");
    {
        Vex::FileLogPrinter printer(file.Path());
        EXPECT_TRUE(printer.IsOpen());
        // Already empty before any message: opening the file truncates it, not the first write.
        EXPECT_EQ(file.Read(), "");
        CallPrint(printer, 8, "E ", "File", "first");
        CallPrint(printer, 8, "E ", "File", "second");
    }
    // Read after the printer's block has ended, so the check does not depend on when output is
    // flushed.
    const std::string text = file.Read();
    EXPECT_EQ(text.find("old content"), std::string::npos);
    EXPECT_NE(text.find("File      : first\n"), std::string::npos) << text;
    EXPECT_NE(text.find("File      : second\n"), std::string::npos) << text;
}

TEST(FileLogPrinter, UnopenablePathWritesNothing)
{
    Vex::FileLogPrinter printer("/nonexistent-dir-qomod/log.txt");
    EXPECT_FALSE(printer.IsOpen());
    EXPECT_LT(CallPrint(printer, 8, "E ", "File", "lost"), 0);
}

TEST(TimingLogPrinter, PrefixIsALocalTimeStampWithMilliseconds)
{
    std::ostringstream out;
    Vex::TimingLogPrinter<Vex::OStreamLogPrinter> printer(out);
    // The pattern includes the space that ends the prefix; in the full line, that space is
    // followed by the padding of the right-aligned process id.
    const std::regex stamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} $)");
    EXPECT_TRUE(std::regex_match(printer.LinePrefix(), stamp)) << printer.LinePrefix();
    CallPrint(printer, 2, "I ", "T", "x");
    const std::string line = out.str();
    EXPECT_TRUE(std::regex_search(line, std::regex(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} +\d+ +\d+ I )")))
        << line;
    // The plain stream printer has no prefix.
    Vex::OStreamLogPrinter plain(out);
    EXPECT_EQ(plain.LinePrefix(), "");
}

// ---- phone log printer -------------------------------------------------

TEST(AndroidSystemLogPrinter, TagCutToFortyCharactersAndPriorityLetters)
{
    struct Case {
        int level;
        std::string tag;
        std::string expectedLine;  // after "<L>/"
    };
    const std::string pid = std::to_string(getpid());
    const std::string t30(30, 'x');
    // The prefix Vex.QoMod. takes 10 of the 40 characters and leaves 30 for the module tag. So t30
    // is kept whole, t30 + "yz" loses yz, and the long tag ends after Timer.an, at its 30th
    // character. The letter follows from the numeric level, as the level text passed below is only
    // a question mark.
    const Case cases[] = {
        {1, "ModRegis", "D/Vex.QoMod.ModRegis(" + pid + "): msg"},
        {2, "ModOf", "I/Vex.QoMod.ModOf(" + pid + "): msg"},
        {4, "Utils", "W/Vex.QoMod.Utils(" + pid + "): msg"},
        {8, "", "E/Vex.QoMod.(" + pid + "): msg"},
        {8, t30, "E/Vex.QoMod." + t30 + "(" + pid + "): msg"},
        {8, t30 + "yz", "E/Vex.QoMod." + t30 + "(" + pid + "): msg"},
        {8, "MotionObjDetInterface.Timer.and.more.text", "E/Vex.QoMod.MotionObjDetInterface.Timer.an(" + pid + "): msg"},
    };
    Vex::AndroidSystemLogPrinter printer;
    for (const Case &c : cases) {
        qomod_test::LogCapture log;
        EXPECT_EQ(CallPrint(printer, c.level, "? ", c.tag.c_str(), "%s", "msg"), 0);
        EXPECT_EQ(log.Text(), c.expectedLine + "\n") << c.tag;
    }
}

TEST(AndroidSystemLogPrinter, LevelOutsideTheTableIsOutOfRange)
{
    Vex::AndroidSystemLogPrinter printer;
    // Valid levels are the single bits 1, 2, 4 and 8. Here 3 combines two of them, 16 is the next
    // bit up, and 0 and -1 match none.
    for (int level : {0, 3, 16, -1}) {
        qomod_test::LogCapture log;
        EXPECT_EQ(CallPrint(printer, level, "? ", "T", "x"), -ERANGE) << level;
        EXPECT_EQ(log.Text(), "") << level;
    }
}

// ---- level functions and the logger (fresh process each) ---------------

std::string PhoneLine(char letter, const std::string &tag, const std::string &message)
{
    // getpid() runs at the call, so inside a child this yields the child's id, as the logged line
    // does.
    return std::string(1, letter) + "/Vex.QoMod." + tag + "(" + std::to_string(getpid()) + "): " + message;
}

// Five calls give three lines: by default the debug message and the Enter Func line are dropped.
TEST(LevelFunctions, DefaultsDropDebugOnlyAndFillThePrefix)
{
    EXPECT_IN_CHILD({
        qomod_test::LogCapture log;
        QLOGD("debug %d", 1);
        QLOGI("info %d", 2);
        const int infoLine = __LINE__ - 1;
        QLOGW("warn");
        QLOGE_FN("ACallerWithALongName", "error %s", "x");
        const int errorLine = __LINE__ - 1;
        QLOG_ENTER_FUNC("Init");
        const std::vector<std::string> lines = log.Lines();
        CHILD_CHECK(lines.size() == 3u);
        if (lines.size() == 3u) {
            // The child runs the body in a lambda: __func__ is "operator()", padded to 13.
            CHILD_CHECK(lines[0] == PhoneLine('I', "LogTest", Sprintf("[operator()   , %3d] info 2", infoLine)));
            CHILD_CHECK(lines[1].rfind("W/Vex.QoMod.LogTest(", 0) == 0);
            // The function field holds 13 characters, so ACallerWithALongName is cut to
            // ACallerWithAL.
            CHILD_CHECK(lines[2] == PhoneLine('E', "LogTest", Sprintf("[ACallerWithAL, %3d] error x", errorLine)));
        }
    });
}

// The first log call fixes the property values for the process, so the order of setting and
// logging decides the outcome in each child. Enter Func lines carry the line number in their text
// instead of a bracketed prefix.
TEST(LevelFunctions, DebugLinesFollowThePropertyReadAtFirstUse)
{
    // Set before the first call: debug lines, including the Enter Func family, appear.
    EXPECT_IN_CHILD({
        qomod_host_property_set("vendor.camera.vex.mod.debuglog.enable", "TRUE");
        qomod_test::LogCapture log;
        QLOGD("visible");
        QLOG_ENTER_FUNC("Init");
        const int line = __LINE__ - 1;
        CHILD_CHECK(log.Contains("D/Vex.QoMod.LogTest("));
        CHILD_CHECK(log.Contains("visible\n"));
        CHILD_CHECK(log.Contains("): Enter Func: Init line: " + std::to_string(line) + "\n"));
    });
    // Set after the first call: no debug line until a new process.
    EXPECT_IN_CHILD({
        qomod_test::LogCapture log;
        QLOGE("first");
        qomod_host_property_set("vendor.camera.vex.mod.debuglog.enable", "TRUE");
        QLOGD("hidden");
        CHILD_CHECK(log.Contains("first"));
        CHILD_CHECK(!log.Contains("hidden"));
    });
}

TEST(LevelFunctions, InfoDisableDropsInfoOnly)
{
    // Both properties are set before the first log call, as later changes would be ignored. Debug
    // is switched on to show that dropping info leaves the level below it alone.
    EXPECT_IN_CHILD({
        qomod_host_property_set("vendor.camera.vex.mod.logi.disable", "1");
        qomod_host_property_set("vendor.camera.vex.mod.debuglog.enable", "1");
        qomod_test::LogCapture log;
        QLOGI("info-line");
        QLOGW("warn-line");
        QLOGE("error-line");
        QLOGD("debug-line");
        CHILD_CHECK(!log.Contains("info-line"));
        CHILD_CHECK(log.Contains("W/Vex.QoMod.LogTest("));
        CHILD_CHECK(log.Contains("warn-line"));
        CHILD_CHECK(log.Contains("error-line"));
        CHILD_CHECK(log.Contains("debug-line"));
    });
}

TEST(LevelFunctions, MaskSelectsLevelsButCannotEnableDebug)
{
    // The mask uses the level values as bits: 8 admits errors alone, 0 nothing, and 15 = 8 + 4 + 2
    // + 1 all four. Unlike the properties it takes effect at once, but a debug line needs both its
    // mask bit and the property.
    EXPECT_IN_CHILD({
        qomod_test::LogCapture log;
        Vex::SetLogLevelMask(8);
        QLOGI("m-info");
        QLOGW("m-warn");
        QLOGE("m-error");
        CHILD_CHECK(!log.Contains("m-info"));
        CHILD_CHECK(!log.Contains("m-warn"));
        CHILD_CHECK(log.Contains("m-error"));
        Vex::SetLogLevelMask(0);
        QLOGE("m-none");
        CHILD_CHECK(!log.Contains("m-none"));
        // debuglog.enable is off: the mask admitting debug changes nothing.
        Vex::SetLogLevelMask(15);
        QLOGD("m-debug");
        QLOGW("m-back");
        CHILD_CHECK(!log.Contains("m-debug"));
        CHILD_CHECK(log.Contains("m-back"));
    });
}

TEST(Logger, PrinterInstalledBeforeTheFirstMessageIsUsed)
{
    // The first installation wins, yet the count rises for the discarded one too. The expected
    // line starts with a time stamp, so the File kind prints with the timing prefix.
    qomod_test::TempFile file("qomod_install");
    EXPECT_IN_CHILD({
        qomod_test::LogCapture phone;
        Vex::InstallLogPrinter(Vex::PrinterKind::File, file.Path());
        CHILD_CHECK(Vex::Logger::Instance().InstallCount() == 1);
        Vex::InstallLogPrinter(Vex::PrinterKind::Console);  // second installation: discarded
        CHILD_CHECK(Vex::Logger::Instance().InstallCount() == 2);
        QLOGE("to-file %d", 1);
        const std::string text = file.Read();
        CHILD_CHECK(std::regex_search(
            text, std::regex(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} +\d+ +\d+ E +Vex\.QoMod\.LogTest   : )"
                             R"(\[operator\(\)   , +\d+\] to-file 1\n$)")));
        CHILD_CHECK(phone.Text() == "");
    });
}

TEST(Logger, PrinterInstalledAfterTheFirstMessageIsDiscarded)
{
    // A message with no printer installed creates one and counts as an installation, so the File
    // request comes second and its file stays empty.
    qomod_test::TempFile file("qomod_late");
    EXPECT_IN_CHILD({
        qomod_test::LogCapture phone;
        QLOGE("first");  // creates the phone-log printer, installation count 1
        CHILD_CHECK(Vex::Logger::Instance().InstallCount() == 1);
        Vex::InstallLogPrinter(Vex::PrinterKind::File, file.Path());
        QLOGE("second");
        CHILD_CHECK(file.Read() == "");
        CHILD_CHECK(phone.Contains("second"));
    });
}

TEST(Logger, ReleaseDeletesThePrinterAndAllowsANewOne)
{
    // Releasing brings the count to 0 and reopens the choice of printer: the next installation or
    // message decides where lines go.
    qomod_test::TempFile file("qomod_release");
    EXPECT_IN_CHILD({
        qomod_test::LogCapture phone;
        QLOGE("before");
        Vex::ReleaseLogger();
        CHILD_CHECK(Vex::Logger::Instance().InstallCount() == 0);
        Vex::ReleaseLogger();  // unbalanced: stays at 0
        CHILD_CHECK(Vex::Logger::Instance().InstallCount() == 0);
        Vex::InstallLogPrinter(Vex::PrinterKind::File, file.Path());
        QLOGE("after");
        CHILD_CHECK(file.Read().find("after\n") != std::string::npos);
        CHILD_CHECK(!phone.Contains("after"));
        // Released again, the next message recreates the phone-log printer.
        Vex::ReleaseLogger();
        QLOGE("again");
        CHILD_CHECK(phone.Contains("again"));
        CHILD_CHECK(Vex::Logger::Instance().InstallCount() == 1);
    });
}

// An object built before the logger is destroyed after it: its destructor's
// message at process exit is dropped instead of reaching a destroyed logger.
struct LogsAtExit {
    ~LogsAtExit() { QLOGE("from a destructor at exit"); }
};

TEST(Logger, MessageAfterTheLoggerIsGoneAtExitIsDropped)
{
    // LogCapture would not do here: it would be destroyed when the body returns, before exit()
    // runs the static destructors, and a late message would miss the file even if it were printed.
    qomod_test::TempFile file("qomod_atexit");
    EXPECT_IN_CHILD({
        static LogsAtExit late;  // constructed first, so destroyed last
        setenv("QOMOD_LOG_FILE", file.c_str(), 1);  // stays set through exit
        QLOGE("creates the logger");
    });
    // exit() does not unwind the stack, so the child never destroys its copy of the TempFile and
    // the path still exists for this read.
    const std::string text = file.Read();
    EXPECT_NE(text.find("creates the logger"), std::string::npos) << text;
    EXPECT_EQ(text.find("from a destructor at exit"), std::string::npos) << text;
}

} // namespace
