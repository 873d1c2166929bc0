// Plain, encrypted and broken configuration files through the exported
// interface of libQoMod.so.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "CofferFormat.h"
#include "config/InterfaceSupport.h"
#include "config/TestSupport.h"

using qomod_test::LogCapture;
using qomod_test::ScopedEnv;
using qomod_test::TempDir;

namespace {

// Checks configuration files from outside, through init, process and deinit only. The settings are
// not visible there, so the fixed box returned by the bypassed stage serves as proof that they
// arrived.
class InterfaceConfigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The decryption library is taken from beside libQoMod.so.
        unsetenv("QOMOD_DECRYPT_LIB");
        std::string err;
        ASSERT_TRUE(coffer::GenerateKeyFile(mKeyFile, err)) << err;
        ASSERT_TRUE(coffer::LoadKey(mKeyFile, mKey, err)) << err;
    }

    // Returns a string so that sealed and plain contents can both go through WriteText; the
    // identifier defaults to the build's own.
    std::string Sealed(const char *xml, const char *id = QOMOD_CONFIG_ID)
    {
        std::vector<uint8_t> out;
        EXPECT_TRUE(coffer::Seal(reinterpret_cast<const uint8_t *>(xml), std::strlen(xml), id, mKey, out));
        return std::string(out.begin(), out.end());
    }

    // Initialises from the file, runs one frame and reports whether the fixed
    // box of the bypassed processing stage came back.
    void ExpectConfigReachesStages(const std::string &path)
    {
        void *handle = nullptr;
        ASSERT_EQ(qomod_test::InitWith(path, &handle), RC_OK) << mLog.Text();
        ASSERT_NE(handle, nullptr);
        qomod_test::FrameRecords frame;
        EXPECT_EQ(MotionObjDetAlgoProcess(handle, &frame.param, sizeof(frame.param)), RC_OK) << mLog.Text();
        // Valid and objNum are checked before obj[0] is read, and objNum fatally, so that the box
        // is not looked up when none was returned.
        EXPECT_EQ(frame.param.output.valid, 1);
        ASSERT_EQ(frame.param.output.objNum, 1);
        EXPECT_TRUE(qomod_test::IsBypassBox(frame.param.output.obj[0]));
        // Takes the address of the handle because it also sets it to null, which the next line
        // checks.
        EXPECT_EQ(MotionObjDetAlgoDeinit(&handle), RC_OK);
        EXPECT_EQ(handle, nullptr);
    }

    void ExpectInitFails(const std::string &path)
    {
        // Starts as a non-null dummy, so finding null afterwards proves that the failed init
        // cleared it. The dummy is never dereferenced.
        void *handle = reinterpret_cast<void *>(0x1);
        EXPECT_EQ(qomod_test::InitWith(path, &handle), RC_InitFailed) << path;
        EXPECT_EQ(handle, nullptr) << path;
        EXPECT_TRUE(mLog.Has("load xml error!")) << mLog.Text();
    }

    // The directory is declared first because the key path is built from it and then exported;
    // SetUp writes the key file there afterwards.
    TempDir mDir;
    std::string mKeyFile = mDir / "config.key";
    ScopedEnv mKeyEnv{"QOMOD_CONFIG_KEY_FILE", mKeyFile};
    coffer::Key mKey;
    LogCapture mLog;
};

TEST_F(InterfaceConfigTest, PlainFile)
{
    const std::string path = mDir / "plain.xml";
    qomod_test::WriteText(path, qomod_test::kBypassAllXml);
    ExpectConfigReachesStages(path);
    // A plain file works only through the fallback, so this message is expected even though
    // initialisation succeeds.
    EXPECT_TRUE(mLog.Has("GetDecryptBuffer failed and try no encrypt ways"));
}

TEST_F(InterfaceConfigTest, EncryptedFile)
{
    const std::string path = mDir / "enc.xml";
    qomod_test::WriteText(path, Sealed(qomod_test::kBypassAllXml));
    ExpectConfigReachesStages(path);
    EXPECT_TRUE(mLog.Has("Decrypt " + path + " Sucess.")) << mLog.Text();
    // The absence of the fallback message shows that the settings came from the decrypted text.
    EXPECT_FALSE(mLog.Has("GetDecryptBuffer failed"));
}

// Decryption refuses each of these files, and the plain reading that follows fails as well, so
// init has nothing left to try.
TEST_F(InterfaceConfigTest, BrokenFilesFailInitialisation)
{
    struct Case {
        const char *name;
        std::string bytes;
    };
    std::string tampered = Sealed(qomod_test::kBypassAllXml);
    // Flips one bit of the byte in the middle and keeps the length, so only the content check can
    // notice it.
    tampered[tampered.size() / 2] ^= 0x20;
    const std::vector<Case> cases = {
        {"empty root", "<ModConfig></ModConfig>"},
        {"not XML", "ByPassAlgo byPassRegis=1"},
        {"tampered encrypted file", tampered},
        {"encrypted for another identifier", Sealed(qomod_test::kBypassAllXml, "OtherConfg")},
    };
    for (const Case &c : cases) {
        // Adds the case name to failures reported inside ExpectInitFails, which prints only the
        // path, and that is the same for every case.
        SCOPED_TRACE(c.name);
        const std::string path = mDir / "broken.xml";
        qomod_test::WriteText(path, c.bytes);
        ExpectInitFails(path);
    }
    // A path that was never written must fail in the same way as a broken file.
    ExpectInitFails(mDir / "missing.xml");
}

} // namespace
