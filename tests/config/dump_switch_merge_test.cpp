// Runs with vendor.camera.vex.mod.enableSaveDiff.enable=true and
// vendor.camera.vex.mod.enableSaveOfMask.enable=1 in the environment, and
// vendor.camera.vex.mod.enableSaveDiffMask.enable=0.

#include <gtest/gtest.h>

#include "config/TestSupport.h"
#include "config/XmlConfig.h"

namespace {

// None of the documents mentions a dump switch, so a field that ends up as 1 got its value from
// the properties. Both spellings, "true" and "1", count as on.
TEST(DumpSwitchMerge, PropertiesRaiseTheirSwitchesWhateverTheElements)
{
    qomod_test::TempDir dir;
    // Names a library that does not exist, so decryption fails and the file is read as plain XML.
    qomod_test::ScopedEnv noLib("QOMOD_DECRYPT_LIB", dir / "absent.so");
    const struct {
        const char *xml;
    } cases[] = {
        {"<r><Unknown/></r>"},
        {"<r><MadThreshold madThreshold=\"3\"/></r>"},
        {"<r><ByPassAlgo byPassRegis=\"1\"/><DspSkelLinkPath path=\"/x\"/></r>"},
    };
    for (const auto &c : cases) {
        qomod_test::WriteText(dir / "c.xml", c.xml);
        QOCF::ModConfig config;
        ASSERT_EQ(QOCF::GetXMLConfig(dir / "c.xml", config), RC_OK) << c.xml;
        EXPECT_EQ(config.enableSaveDiff, 1) << c.xml;
        EXPECT_EQ(config.enableSaveOfMask, 1) << c.xml;
        // This property is set to 0 and the last two fields have none listed above, so all three
        // stay at 0.
        EXPECT_EQ(config.enableSaveDiffMask, 0) << c.xml;
        EXPECT_EQ(config.enableSaveDrawDump, 0) << c.xml;
        EXPECT_EQ(config.enableDumpDrawOrb, 0) << c.xml;
    }
}

TEST(DumpSwitchMerge, AFalsePropertyLeavesTheFieldAsItWas)
{
    qomod_test::TempDir dir;
    qomod_test::ScopedEnv noLib("QOMOD_DECRYPT_LIB", dir / "absent.so");
    qomod_test::WriteText(dir / "c.xml", "<r><Unknown/></r>");
    QOCF::ModConfig config;
    // Starting from 1 is what makes the test meaningful: from 0, a field left alone and a field
    // overwritten with false would look the same.
    config.enableSaveDiffMask = 1;  // its property reads false
    ASSERT_EQ(QOCF::GetXMLConfig(dir / "c.xml", config), RC_OK);
    EXPECT_EQ(config.enableSaveDiffMask, 1);
}

// A root without children is an error, and the reader returns before the merge. The field stays 0
// although its property is true.
TEST(DumpSwitchMerge, NoSwitchIsMergedWhenTheRootIsEmpty)
{
    qomod_test::TempDir dir;
    qomod_test::ScopedEnv noLib("QOMOD_DECRYPT_LIB", dir / "absent.so");
    qomod_test::WriteText(dir / "c.xml", "<r/>");
    QOCF::ModConfig config;
    EXPECT_EQ(QOCF::GetXMLConfig(dir / "c.xml", config), RC_Error);
    EXPECT_EQ(config.enableSaveDiff, 0);
}

} // namespace
