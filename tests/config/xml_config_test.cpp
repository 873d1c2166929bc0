/*
 * Writes small XML texts to a temporary file, reads them through QOCF::GetXMLConfig and compares
 * the whole resulting ModConfig as one formatted string, so a change to an unrelated setting shows
 * as well. The fixture points the decryption library at an absent path, which makes the reader
 * fall back to plain XML, and captures the log so that messages are checked along with return
 * codes. Str2Int, which turns attribute text into integers, is tested on its own without the
 * fixture. The last test reads the shipped configuration and checks it for completeness and
 * plausible ranges.
 */
#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <string>

#include "config/TestSupport.h"
#include "config/XmlConfig.h"

using qomod_test::LogCapture;
using qomod_test::ScopedEnv;
using qomod_test::TempDir;
using QOCF::ModConfig;

namespace {

// Every setting, for whole-record comparisons.
std::string Describe(const ModConfig &c)
{
    char buf[512];
    // The eleven dump switches print as single digits without separators, so all of them off reads
    // 00000000000. The optical flow size prints height first: height 240 and width 320 give
    // 240x320. Text beyond 511 characters would be cut.
    std::snprintf(buf, sizeof(buf),
                  "bypass %d/%d/%d dumps %d%d%d%d%d%d%d%d%d%d%d of %dx%d minBoxBorder %d minDiffPointInBox %d "
                  "madThreshold %d dsp '%s'",
                  c.byPassRegis, c.byPassOf, c.byPassProcess, c.enableDumpDrawOrb, c.enableDumpDrawBox,
                  c.enableSaveDrawDump, c.enableSaveWarpDump, c.enableSaveDiff, c.enableSaveDiffMask,
                  c.enableSaveDiffMorpho, c.enableSaveOfPgm, c.enableSaveOfGray, c.enableSaveOfMask,
                  c.enableSaveOfInput, c.ofHeight, c.ofWidth, c.minBoxBorder, c.minDiffPointInBox, c.madThreshold,
                  c.dspLibSkel.c_str());
    return buf;
}

class XmlConfigTest : public ::testing::Test {
protected:
    // No decryption library: every file is read as plain XML.
    XmlConfigTest() : mNoLib("QOMOD_DECRYPT_LIB", mDir / "absent/libCoffer.so") {}

    // Overwrites the same file on each call, so a loop can load one text after another. The
    // caller's config goes in as it is, which lets a test see what a file leaves unchanged.
    KRetCode Load(const std::string &xml, ModConfig &config)
    {
        const std::string path = mDir / "ModConfig.xml";
        qomod_test::WriteText(path, xml);
        return QOCF::GetXMLConfig(path, config);
    }

    // Must stay declared before mNoLib: members are initialised in declaration order, and the
    // constructor builds the library path from mDir.
    TempDir mDir;
    ScopedEnv mNoLib;
    LogCapture mLog;
};

TEST(Str2Int, ConvertsLikeStrtolBaseZeroAndKeepsTheLow32Bits)
{
    // Base zero picks the radix from the prefix, so 017 is octal 15. In "0x" only the 0 converts.
    // Values wider than 32 bits lose their upper half: 4294967297 is 2^32 + 1 and leaves 1, while
    // 2147483648 is 2^31 and turns into INT32_MIN.
    struct Case {
        const char *text;
        int32_t expected;
    } const cases[] = {
        {"42", 42},          {"0x1F", 31},       {"0X10", 16},         {"017", 15},       {"  -12", -12},
        {"+7", 7},           {"-0x10", -16},     {"12abc", 12},        {"0x", 0},         {"9 9", 9},
        {"4294967297", 1},   {"2147483648", INT32_MIN},               {"-1", -1},
    };
    for (const Case &c : cases) {
        // None of the cases expects 777, so a conversion that never stored anything cannot pass by
        // chance.
        int32_t value = 777;
        QOCF::Str2Int(c.text, value);
        EXPECT_EQ(value, c.expected) << "text '" << c.text << "'";
    }
}

TEST(Str2Int, LeavesTheValueWhenNothingConverts)
{
    LogCapture log;
    // None of these texts holds a digit where a number could start; a lone sign or a space counts
    // as no conversion, not as zero.
    for (const char *text : {"abc", "", " ", "x12", "-"}) {
        int32_t value = 777;
        QOCF::Str2Int(text, value);
        EXPECT_EQ(value, 777) << "text '" << text << "'";
    }
    EXPECT_TRUE(log.Has("fail to get value from abc"));
    int32_t value = 5;
    QOCF::Str2Int(nullptr, value);
    EXPECT_EQ(value, 5);
    // "(nil)" is how glibc prints a null pointer, so the expected text depends on the C library.
    EXPECT_TRUE(log.Has("input = (nil), value = 0x")) << log.Text();
}

TEST_F(XmlConfigTest, FullFileFillsEverySetting)
{
    ModConfig c;
    ASSERT_EQ(Load(R"(<?xml version="1.0"?>
<ModConfig>
  <ByPassAlgo byPassRegis="1" byPassOf="2" byPassProcess="3"/>
  <MinBoxBorder minBoxBorder="4"/>
  <MinDiffPointInBox minDiffPointInBox="20"/>
  <MadThreshold madThreshold="40"/>
  <OpticalFlowParam height="240" width="320"/>
  <DspSkelLinkPath path="/odm/lib/rfsa/adsp;/vendor/dsp"/>
</ModConfig>)",
                   c),
              RC_OK)
        << mLog.Text();
    EXPECT_EQ(Describe(c), "bypass 1/2/3 dumps 00000000000 of 240x320 minBoxBorder 4 minDiffPointInBox 20 "
                           "madThreshold 40 dsp '/odm/lib/rfsa/adsp;/vendor/dsp'");
    EXPECT_TRUE(mLog.Has("dspLibSkel = /odm/lib/rfsa/adsp;/vendor/dsp"));
    // The plain file is accepted after the decryption attempt fails.
    EXPECT_TRUE(mLog.Has("dlopen failed: libCoffer.so "));
    EXPECT_TRUE(mLog.Has("GetDecryptBuffer failed and try no encrypt ways"));
    EXPECT_TRUE(mLog.Has("GetXMLConfigEncrypt failed"));
}

// The rules of the walk: the root's own name does not matter, only its direct children are matched
// by name, and they apply in document order. An attribute that is absent or has no digits leaves
// the setting as it was and the walk still returns RC_OK.
TEST_F(XmlConfigTest, WalkEdgeCases)
{
    const ModConfig defaults;
    // The last case traces the text handling: &amp; arrives as & and the space in the path stays,
    // height " 0x10" converts to 16 because leading space is skipped, and width "010" is octal 8.
    struct Case {
        const char *name;
        const char *xml;
        std::string expected;  // Describe() of the result, on top of the defaults
        const char *logged;    // a line the walk must log, or ""
    } const cases[] = {
        {"hex threshold alone, any root name", "<anything><MadThreshold madThreshold=\"0x30\"/></anything>",
         "bypass 0/0/0 dumps 00000000000 of 0x0 minBoxBorder 0 minDiffPointInBox 0 madThreshold 48 dsp ''", ""},
        {"no digits keeps the default", "<r><MinBoxBorder minBoxBorder=\"wide\"/></r>",
         "bypass 0/0/0 dumps 00000000000 of 0x0 minBoxBorder 0 minDiffPointInBox 0 madThreshold 0 dsp ''",
         "fail to get value from wide"},
        {"digits then letters", "<r><MinDiffPointInBox minDiffPointInBox=\"25px\"/></r>",
         "bypass 0/0/0 dumps 00000000000 of 0x0 minBoxBorder 0 minDiffPointInBox 25 madThreshold 0 dsp ''", ""},
        {"the later element wins", "<r><MinBoxBorder minBoxBorder=\"3\"/><MinBoxBorder minBoxBorder=\"9\"/></r>",
         "bypass 0/0/0 dumps 00000000000 of 0x0 minBoxBorder 9 minDiffPointInBox 0 madThreshold 0 dsp ''", ""},
        {"absent attribute of a later element keeps the earlier value",
         "<r><MinBoxBorder minBoxBorder=\"3\"/><MinBoxBorder/></r>",
         "bypass 0/0/0 dumps 00000000000 of 0x0 minBoxBorder 3 minDiffPointInBox 0 madThreshold 0 dsp ''",
         "input = (nil)"},
        {"DspSkelLinkPath without path, walk goes on",
         "<r><DspSkelLinkPath/><MadThreshold madThreshold=\"7\"/></r>",
         "bypass 0/0/0 dumps 00000000000 of 0x0 minBoxBorder 0 minDiffPointInBox 0 madThreshold 7 dsp ''", ""},
        {"names are case-sensitive, deeper elements and text ignored",
         "<r><madthreshold madThreshold=\"5\"/><Group><MadThreshold madThreshold=\"6\"/></Group>text"
         "<ByPassAlgo byPassOf=\"1\">x</ByPassAlgo></r>",
         "bypass 0/1/0 dumps 00000000000 of 0x0 minBoxBorder 0 minDiffPointInBox 0 madThreshold 0 dsp ''",
         "input = (nil)"},
        {"attribute names belong to their element", "<r><MinBoxBorder madThreshold=\"5\"/></r>",
         "bypass 0/0/0 dumps 00000000000 of 0x0 minBoxBorder 0 minDiffPointInBox 0 madThreshold 0 dsp ''", ""},
        {"entities are processed and whitespace kept",
         "<r><DspSkelLinkPath path=\"/a&amp;b/ c\"/><OpticalFlowParam height=\" 0x10\" width=\"010\"/></r>",
         "bypass 0/0/0 dumps 00000000000 of 16x8 minBoxBorder 0 minDiffPointInBox 0 madThreshold 0 dsp '/a&b/ c'",
         ""},
    };
    for (const Case &c : cases) {
        // A fresh copy for each case, so that a value set by one text cannot show up in the next
        // result.
        ModConfig config = defaults;
        EXPECT_EQ(Load(c.xml, config), RC_OK) << c.name;
        EXPECT_EQ(Describe(config), c.expected) << c.name;
        if (*c.logged != '\0') {
            EXPECT_TRUE(mLog.Has(c.logged)) << c.name << ": " << mLog.Text();
        }
    }
}

// Covers files that parse but hold no root or no child element, and files tinyxml2 refuses to
// parse. Both kinds must return RC_Error, each with its own message.
TEST_F(XmlConfigTest, UnusableFilesFailWithTheirMessages)
{
    struct Case {
        const char *name;
        const char *xml;
        const char *logged;
    } const cases[] = {
        {"root without children", "<ModConfig></ModConfig>", "get lvl1Element error!"},
        {"root with text only", "<ModConfig>text</ModConfig>", "get lvl1Element error!"},
        {"no element at all", "<?xml version=\"1.0\"?><!-- nothing -->", "get rootElement error!"},
        {"malformed", "<ModConfig><MadThreshold madThreshold=\"1\"></ModConfig>", "failed! Error code"},
        {"empty file", "", "failed! Error code"},
    };
    for (const Case &c : cases) {
        ModConfig config;
        config.madThreshold = 11;
        EXPECT_EQ(Load(c.xml, config), RC_Error) << c.name;
        EXPECT_TRUE(mLog.Has(c.logged)) << c.name << ": " << mLog.Text();
    }
    EXPECT_TRUE(mLog.Has("GetXMLConfig Fail."));
}

TEST_F(XmlConfigTest, MissingFileReportsTinyxml2ErrorCode)
{
    ModConfig config;
    const std::string path = mDir / "nowhere.xml";
    EXPECT_EQ(QOCF::GetXMLConfig(path, config), RC_Error);
    // The number comes from tinyxml2's own constant, so the expected message follows the library's
    // numbering.
    const std::string expected = "xml open " + path + " failed! Error code " +
                                 std::to_string(static_cast<int>(tinyxml2::XML_ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(mLog.Has(expected)) << mLog.Text();
}

TEST_F(XmlConfigTest, NullPathFails)
{
    ModConfig config;
    // The null has to travel as a character pointer, because a std::string cannot be built from
    // null.
    EXPECT_EQ(QOCF::GetXMLConfig(static_cast<const char *>(nullptr), config), RC_Error);
    EXPECT_TRUE(mLog.Has("xml path is null"));
}

TEST_F(XmlConfigTest, DumpSwitchesStayOffWithoutTheirProperties)
{
    ModConfig config;
    ASSERT_EQ(Load("<r><MadThreshold madThreshold=\"1\"/></r>", config), RC_OK);
    EXPECT_EQ(config.enableSaveDiff, 0);
    EXPECT_EQ(config.enableSaveDrawDump, 0);
}

TEST_F(XmlConfigTest, ShippedConfigurationReadsCompletely)
{
    LogCapture log;
    ModConfig c;
    ASSERT_EQ(QOCF::GetXMLConfig(QOMOD_SHIPPED_CONFIG, c), RC_OK) << log.Text();
    // The reader logs "fail to get value" for text without digits and "input = " for an absent
    // attribute. Neither may appear, so no numeric setting the walk looked up was missing or
    // unreadable.
    EXPECT_FALSE(log.Has("fail to get value")) << log.Text();
    EXPECT_FALSE(log.Has("input = ")) << log.Text();
    EXPECT_EQ(c.byPassRegis + c.byPassOf + c.byPassProcess, 0);
    // 240 by 320 is half of 480 by 640 in each direction, the resolution the limits below are
    // judged at.
    EXPECT_EQ(c.ofHeight, 240);
    EXPECT_EQ(c.ofWidth, 320);
    // Limits that let objects of a 640 x 480 scene through at half resolution.
    EXPECT_GT(c.minBoxBorder, 0);
    EXPECT_LT(c.minBoxBorder, 40);
    EXPECT_GT(c.minDiffPointInBox, 0);
    EXPECT_LT(c.minDiffPointInBox, 1000);
    // A mean of squared grey differences: at most 255 * 255.
    EXPECT_GT(c.madThreshold, 0);
    EXPECT_LT(c.madThreshold, 255 * 255);
    EXPECT_FALSE(c.dspLibSkel.empty());
}

} // namespace
