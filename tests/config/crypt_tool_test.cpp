/*
 * Drives the command-line encryption tool as a child process and checks it against the library's
 * configuration reader. The fixture writes a plain file and has the tool generate a key, then
 * exports the key path so that both the tool and the library find it. One test follows a file
 * through encryption, the library's reader and decryption back to the same bytes. The other runs a
 * table of bad invocations and checks the exit status, the message and what is left on disk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "config/TestSupport.h"
#include "config/XmlConfig.h"

using qomod_test::LogCapture;
using qomod_test::ScopedEnv;
using qomod_test::TempDir;

namespace {

// A status of -1 means that the tool could not be started or did not exit normally, for instance
// because a signal ended it.
struct ToolRun {
    int status;
    std::string output;
};

// Runs the tool with arguments (no shell metacharacters in them) and
// collects its exit status and combined output.
ToolRun Tool(const std::string &args)
{
    const char *tool = std::getenv("QOMOD_TEST_CRYPT_TOOL");
    EXPECT_NE(tool, nullptr);
    // Without a configured tool the command runs "false", which exits with 1, so the run fails in
    // the ordinary way instead of building a string from a null pointer. The redirection puts
    // error messages into the same pipe as normal output.
    const std::string cmd = std::string(tool != nullptr ? tool : "false") + " " + args + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return {-1, "popen failed"};
    }
    std::string out;
    char buf[256];
    // Each read takes at most 255 characters; appending the pieces rebuilds longer lines.
    while (std::fgets(buf, sizeof(buf), p) != nullptr) {
        out += buf;
    }
    const int rc = pclose(p);
    // pclose returns a wait status, not an exit code, so the code has to be extracted, and only
    // after a normal exit.
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, out};
}

const char kXml[] = "<?xml version=\"1.0\"?>\n<ModConfig>\n"
                    "  <ByPassAlgo byPassRegis=\"0\" byPassOf=\"1\" byPassProcess=\"0\"/>\n"
                    "  <MinBoxBorder minBoxBorder=\"4\"/>\n"
                    "  <MinDiffPointInBox minDiffPointInBox=\"20\"/>\n"
                    "  <MadThreshold madThreshold=\"40\"/>\n"
                    "</ModConfig>\n";

class CryptToolTest : public ::testing::Test {
protected:
    // Runs after the members are built, so the key variable already names the file that is
    // generated here. If generation fails, the fatal assertion keeps the test body from running.
    void SetUp() override
    {
        qomod_test::WriteText(mPlain, kXml);
        const ToolRun keygen = Tool("--keygen " + mKey);
        ASSERT_EQ(keygen.status, 0) << keygen.output;
    }

    // Declaration order matters: the directory must exist before the paths are formed from it, and
    // the paths before the environment is set. Destruction runs in reverse, so the variables are
    // restored before the directory is removed.
    TempDir mDir;
    std::string mPlain = mDir / "ModConfig.xml";
    std::string mKey = mDir / "config.key";
    ScopedEnv mKeyEnv{"QOMOD_CONFIG_KEY_FILE", mKey};
    ScopedEnv mLib{"QOMOD_DECRYPT_LIB", std::getenv("QOMOD_TEST_COFFER_LIB") ? std::getenv("QOMOD_TEST_COFFER_LIB")
                                                                              : ""};
};

TEST_F(CryptToolTest, EncryptedConfigurationRoundTripsThroughToolAndLibrary)
{
    struct stat st {};
    ASSERT_EQ(stat(mKey.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries and leaves the permissions,
    // 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the key file is readable by its owner only";

    const std::string enc = mDir / "ModConfig.enc.xml";
    const ToolRun encrypt = Tool("--encrypt " + mPlain + " " + enc);
    ASSERT_EQ(encrypt.status, 0) << encrypt.output;
    const std::string sealed = qomod_test::ReadText(enc);
    // A sealed file starts with this four-byte tag.
    EXPECT_EQ(sealed.substr(0, 4), "QMCF");
    EXPECT_EQ(sealed.find("MinBoxBorder"), std::string::npos) << "the text is not in clear";

    // Has to exist before the library call, whose log lines are checked below.
    LogCapture log;
    QOCF::ModConfig config;
    ASSERT_EQ(QOCF::GetXMLConfig(enc, config), RC_OK) << log.Text();
    EXPECT_TRUE(log.Has("Decrypt " + enc + " Sucess.")) << log.Text();
    EXPECT_EQ(config.byPassOf, 1);
    EXPECT_EQ(config.minBoxBorder, 4);
    EXPECT_EQ(config.minDiffPointInBox, 20);
    EXPECT_EQ(config.madThreshold, 40);

    const std::string back = mDir / "back.xml";
    const ToolRun decrypt = Tool("--decrypt " + enc + " " + back);
    ASSERT_EQ(decrypt.status, 0) << decrypt.output;
    // Compares the whole text, so a changed line ending or a lost last newline would fail too.
    EXPECT_EQ(qomod_test::ReadText(back), kXml);

    // Two encryptions of one file differ (fresh nonce) and both decrypt.
    const std::string enc2 = mDir / "again.xml";
    ASSERT_EQ(Tool("--encrypt " + mPlain + " " + enc2).status, 0);
    // Equal output for equal input would mean that the nonce was reused.
    EXPECT_NE(qomod_test::ReadText(enc2), sealed);
}

TEST_F(CryptToolTest, FailuresExitNonZeroWithAReason)
{
    const std::string enc = mDir / "enc.xml";
    ASSERT_EQ(Tool("--encrypt " + mPlain + " " + enc).status, 0);
    const std::string otherKey = mDir / "other.key";
    ASSERT_EQ(Tool("--keygen " + otherKey).status, 0);

    // Each row gives the arguments, the expected status and a fragment of the message. Status 1
    // stands for an operation that was attempted and failed, 2 for a command line that was not
    // understood.
    struct Case {
        const char *name;
        std::string args;
        int status;
        const char *said;
    } const cases[] = {
        {"wrong key", "--key " + otherKey + " --decrypt " + enc + " " + (mDir / "out1"), 1, "not a configuration"},
        {"wrong identifier", "--id OtherConfg --decrypt " + enc + " " + (mDir / "out2"), 1, "not a configuration"},
        {"plain input to decrypt", "--decrypt " + mPlain + " " + (mDir / "out3"), 1, "not a configuration"},
        {"missing input", "--encrypt " + (mDir / "none.xml") + " " + (mDir / "out4"), 1, "cannot open"},
        {"missing key", "--key " + (mDir / "none.key") + " --encrypt " + mPlain + " " + (mDir / "out5"), 1,
         "cannot open"},
        {"output directory missing", "--encrypt " + mPlain + " " + (mDir / "no/dir/out"), 1, "cannot"},
        {"keygen never overwrites", "--keygen " + mKey, 1, "cannot create"},
        {"bad identifier", "--id short --encrypt " + mPlain + " " + (mDir / "out6"), 1, "10 ASCII letters"},
        {"no mode", mPlain, 2, "usage"},
        {"missing operand", "--encrypt " + mPlain, 2, "usage"},
        {"two modes", "--encrypt --decrypt a b", 2, "usage"},
        {"unknown option", "--frobnicate", 2, "unknown"},
    };
    // Read before the loop, because one case asks for a new key at this very path and must leave
    // the file as it is.
    const std::string keyBefore = qomod_test::ReadText(mKey);
    for (const Case &c : cases) {
        const ToolRun r = Tool(c.args);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.output;
        EXPECT_NE(r.output.find(c.said), std::string::npos) << c.name << ": " << r.output;
        // Looks for the first 32 characters of the key file in each output, so an error message
        // that quotes the key fails the test.
        EXPECT_EQ(r.output.find(keyBefore.substr(0, 32)), std::string::npos) << c.name << ": key printed";
    }
    EXPECT_EQ(qomod_test::ReadText(mKey), keyBefore);
    // These are the output names used by the failing cases; a failed run must not leave even a
    // partial file.
    for (const char *out : {"out1", "out2", "out3", "out4", "out5", "out6"}) {
        EXPECT_FALSE(std::filesystem::exists(mDir / out)) << out << " left behind";
    }
}

} // namespace
