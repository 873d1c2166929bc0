/*
 * Tests how the configuration reader loads the decryption library, obtains the clear text and
 * falls back to reading the file as plain XML. The fixture creates a key, seals the sample XML in
 * the test process with the format code, and points the environment at the library and the key, so
 * the library has to undo what the test sealed. The tests then damage one link at a time: the
 * file, the key, the library, its symbol or the call itself. After failures they check the error
 * code, the log and that the library is no longer mapped.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "CofferFormat.h"
#include "config/TestSupport.h"
#include "config/XmlConfig.h"
#include "config/XmlEncrypt.h"
#include "qomod_platform/fault.h"
#include <tinyxml2.h>

using qomod_test::LogCapture;
using qomod_test::ScopedEnv;
using qomod_test::TempDir;

namespace {

// The threshold is written in hexadecimal on purpose: 0x28 is 2 * 16 + 8 = 40, the value that
// ExpectFileSettings requires.
const char kXml[] = "<ModConfig>\n"
                    "  <MinBoxBorder minBoxBorder=\"6\"/>\n"
                    "  <MadThreshold madThreshold=\"0x28\"/>\n"
                    "  <DspSkelLinkPath path=\"/odm/lib/rfsa/adsp\"/>\n"
                    "</ModConfig>\n";

// An unset variable becomes an empty string, since constructing a std::string from a null pointer
// is undefined. Callers check for empty where they need the library.
std::string LibPath(const char *var)
{
    const char *p = std::getenv(var);
    return p != nullptr ? p : "";
}

// True while the library at path is still mapped into the process.
bool IsLoaded(const std::string &path)
{
    // RTLD_NOLOAD loads nothing: it returns a handle only if the library is already resident. That
    // handle adds a reference, so it must be closed again or the check itself would keep the
    // library mapped.
    void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h != nullptr) {
        dlclose(h);
        return true;
    }
    return false;
}

class DecryptTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Stops early when the build did not supply the library; otherwise the refusal tests could
        // pass for the wrong reason.
        ASSERT_FALSE(mCoffer.empty()) << "QOMOD_TEST_COFFER_LIB not set";
        std::string err;
        ASSERT_TRUE(coffer::GenerateKeyFile(mKeyFile, err)) << err;
        // Loads the key from the file that the environment names, so Seal and the decryption
        // library work with the same key.
        ASSERT_TRUE(coffer::LoadKey(mKeyFile, mKey, err)) << err;
        // Reset before each test and again in TearDown, so that a fault set up by one test does
        // not reach the next.
        qomod_fault_configure("");
    }
    void TearDown() override { qomod_fault_configure(""); }

    // Seals the sample without its terminating null, which is why the decrypted size is compared
    // with strlen. Another identifier gives a file that the reader's own identifier must not open.
    std::vector<uint8_t> Sealed(const char *id = QOCF::DecryptConfigId())
    {
        std::vector<uint8_t> out;
        EXPECT_TRUE(coffer::Seal(reinterpret_cast<const uint8_t *>(kXml), std::strlen(kXml), id, mKey, out));
        return out;
    }

    // Passes the bytes through a string built from iterators, so zero bytes inside the sealed data
    // are kept.
    std::string Write(const std::string &name, const std::vector<uint8_t> &bytes)
    {
        const std::string path = mDir / name;
        qomod_test::WriteText(path, std::string(bytes.begin(), bytes.end()));
        return path;
    }

    void ExpectFileSettings(const QOCF::ModConfig &c)
    {
        EXPECT_EQ(c.minBoxBorder, 6);
        EXPECT_EQ(c.madThreshold, 40);
        EXPECT_EQ(c.dspLibSkel, "/odm/lib/rfsa/adsp");
    }

    // The members depend on their order: the directory comes first, then the paths, then the
    // variables that export them. The variables are therefore set before SetUp runs and restored
    // before the directory goes.
    TempDir mDir;
    std::string mKeyFile = mDir / "config.key";
    std::string mCoffer = LibPath("QOMOD_TEST_COFFER_LIB");
    ScopedEnv mLib{"QOMOD_DECRYPT_LIB", mCoffer};
    ScopedEnv mKeyEnv{"QOMOD_CONFIG_KEY_FILE", mKeyFile};
    coffer::Key mKey;
    LogCapture mLog;
};

TEST_F(DecryptTest, EncryptedFileIsDecryptedAndOwnedUntilDropped)
{
    const std::string path = Write("enc.xml", Sealed());
    std::shared_ptr<uint8_t> text;
    uint32_t size = 0;
    // The shared pointer receives ownership of the clear text, which must stay readable after the
    // library has been closed, as the next checks show.
    ASSERT_EQ(QOCF::GetDecryptBuffer(path.c_str(), text, size), RC_OK) << mLog.Text();
    // The text outlives the library, which is closed again.
    EXPECT_FALSE(IsLoaded(mCoffer));
    ASSERT_EQ(size, std::strlen(kXml));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(text.get()), size), kXml);
    EXPECT_TRUE(mLog.Has("GetrCofferInterface Sucess."));
    EXPECT_TRUE(mLog.Has("Decrypt " + path + " Sucess. Ptr:0x"));
    EXPECT_TRUE(mLog.Has(" Size:" + std::to_string(size)));

    QOCF::ModConfig config;
    ASSERT_EQ(QOCF::GetXMLConfig(path, config), RC_OK);
    ExpectFileSettings(config);
    EXPECT_FALSE(mLog.Has("GetDecryptBuffer failed"));
}

TEST_F(DecryptTest, RefusedFilesFallBackToPlainXml)
{
    const std::vector<uint8_t> good = Sealed();
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
    };
    // Changes a single bit in a copy, so good stays intact for the next case.
    auto flip = [&](size_t at) {
        std::vector<uint8_t> b = good;
        b[at] ^= 0x01;
        return b;
    };
    // The offsets walk through the file: header fields first, with the nonce starting at byte 8,
    // then the ciphertext after kHeaderBytes, and the tag at the very end. The remaining cases
    // change the length or the identifier and leave the other bytes alone.
    const std::vector<Case> cases = {
        {"format tag", flip(0)},
        {"version", flip(4)},
        {"cipher", flip(5)},
        {"reserved", flip(7)},
        {"nonce", flip(8 + 5)},
        {"ciphertext", flip(coffer::kHeaderBytes + 3)},
        {"tag", flip(good.size() - 1)},
        {"truncated by one byte", std::vector<uint8_t>(good.begin(), good.end() - 1)},
        {"header only", std::vector<uint8_t>(good.begin(), good.begin() + coffer::kHeaderBytes)},
        {"empty", {}},
        {"extended by one byte", [&] { auto b = good; b.push_back(0); return b; }()},
        {"sealed for another identifier", Sealed("OtherConfg")},
    };
    for (const Case &c : cases) {
        const std::string path = Write("bad.xml", c.bytes);
        std::shared_ptr<uint8_t> text;
        // An arbitrary non-zero start value: a refused file must leave the caller's size
        // untouched, which a start value of 0 could not show.
        uint32_t size = 1234;
        EXPECT_EQ(QOCF::GetDecryptBuffer(path.c_str(), text, size), RC_Error) << c.name;
        EXPECT_EQ(text, nullptr) << c.name;
        EXPECT_EQ(size, 1234u) << c.name;
        EXPECT_FALSE(IsLoaded(mCoffer)) << c.name;
    }
    EXPECT_TRUE(mLog.Has("DecryptFile " + (mDir / "bad.xml") + " Failed!,"));

    // Binary garbage is no plain XML either, so the configuration fails.
    QOCF::ModConfig config;
    // Both routes fail here: decryption refuses the changed byte, and the sealed bytes do not
    // parse as XML. Only then does the reader return an error.
    EXPECT_EQ(QOCF::GetXMLConfig(Write("tampered.xml", flip(40)), config), RC_Error);
    EXPECT_TRUE(mLog.Has("GetDecryptBuffer failed and try no encrypt ways"));
    EXPECT_TRUE(mLog.Has("xml open " + (mDir / "tampered.xml") + " failed! Error code"));

    // A plain file is refused by the decryption library and then read as is.
    const std::string plain = mDir / "plain.xml";
    qomod_test::WriteText(plain, kXml);
    ASSERT_EQ(QOCF::GetXMLConfig(plain, config), RC_OK);
    ExpectFileSettings(config);
}

// The file is good throughout and only the key changes: a valid but different one, an absent file
// and one that is too short. Each inner ScopedEnv hides the fixture's key path and puts it back at
// the end of its block.
TEST_F(DecryptTest, WrongOrMissingKeyIsRefused)
{
    const std::string path = Write("enc.xml", Sealed());
    std::shared_ptr<uint8_t> text;
    uint32_t size = 0;
    {
        const std::string other = mDir / "other.key";
        std::string err;
        ASSERT_TRUE(coffer::GenerateKeyFile(other, err)) << err;
        ScopedEnv key("QOMOD_CONFIG_KEY_FILE", other);
        EXPECT_EQ(QOCF::GetDecryptBuffer(path.c_str(), text, size), RC_Error);
    }
    {
        ScopedEnv key("QOMOD_CONFIG_KEY_FILE", mDir / "no-such.key");
        EXPECT_EQ(QOCF::GetDecryptBuffer(path.c_str(), text, size), RC_Error);
    }
    {
        // Eight hex digits, far fewer than the 64 characters of key text taken from a generated
        // file below.
        qomod_test::WriteText(mDir / "short.key", "00112233\n");
        ScopedEnv key("QOMOD_CONFIG_KEY_FILE", mDir / "short.key");
        EXPECT_EQ(QOCF::GetDecryptBuffer(path.c_str(), text, size), RC_Error);
    }
    EXPECT_EQ(text, nullptr);
    // The key never reaches the log.
    const std::string keyText = qomod_test::ReadText(mKeyFile).substr(0, 64);
    EXPECT_FALSE(mLog.Has(keyText));
    // The shorter prefix is the stricter check, since it also catches a log line that prints only
    // the start of the key.
    EXPECT_FALSE(mLog.Has(keyText.substr(0, 16)));
}

TEST_F(DecryptTest, MissingLibraryAndMissingSymbolFallBackToPlainXml)
{
    const std::string plain = mDir / "plain.xml";
    qomod_test::WriteText(plain, kXml);
    // The log is shared by both cases, so each one looks for a message of its own: the first fails
    // at loading, the second at the symbol lookup.
    struct Case {
        const char *name;
        std::string lib;
        const char *logged;
    } const cases[] = {
        {"no library", mDir / "absent/libCoffer.so", "dlopen failed: libCoffer.so "},
        {"library without DecryptFile", LibPath("QOMOD_TEST_NOSYM_LIB"), "dlsym failed: DecryptFile "},
    };
    for (const Case &c : cases) {
        // The second path comes from the environment; an unset variable has to fail here and not
        // pass as a missing library.
        ASSERT_FALSE(c.lib.empty()) << c.name;
        ScopedEnv lib("QOMOD_DECRYPT_LIB", c.lib);
        std::shared_ptr<uint8_t> text;
        uint32_t size = 0;
        EXPECT_EQ(QOCF::GetDecryptBuffer(plain.c_str(), text, size), RC_Error) << c.name;
        EXPECT_TRUE(mLog.Has(c.logged)) << c.name << ": " << mLog.Text();
        // Matters most for the second case, where the library did load and must be closed on the
        // error path as well.
        EXPECT_FALSE(IsLoaded(c.lib)) << c.name << ": not closed";
        QOCF::ModConfig config;
        ASSERT_EQ(QOCF::GetXMLConfig(plain, config), RC_OK) << c.name;
        ExpectFileSettings(config);
    }
}

// Decryption reports success with zero bytes, so the failure comes one step later, in the parser.
// The reader must still go on to the plain file.
TEST_F(DecryptTest, EmptyDecryptedTextFailsToParseThenPlainXmlIsRead)
{
    ScopedEnv lib("QOMOD_DECRYPT_LIB", LibPath("QOMOD_TEST_EMPTY_LIB"));
    const std::string plain = mDir / "plain.xml";
    qomod_test::WriteText(plain, kXml);
    QOCF::ModConfig config;
    ASSERT_EQ(QOCF::GetXMLConfig(plain, config), RC_OK) << mLog.Text();
    ExpectFileSettings(config);
    EXPECT_TRUE(mLog.Has("Size:0"));
    // The code is taken from the tinyxml2 enumeration, so the expected message follows the
    // library's own numbering.
    EXPECT_TRUE(mLog.Has("xml open failed! Error code " +
                         std::to_string(static_cast<int>(tinyxml2::XML_ERROR_EMPTY_DOCUMENT))))
        << mLog.Text();
    EXPECT_TRUE(mLog.Has("GetXMLConfigEncrypt failed"));
}

// Uses a good file and a good key, so each failure can come only from the configured fault. The
// three faults follow the order of the work: load the library, find the function, call it.
TEST_F(DecryptTest, InjectedFaultsAtLoadLookupAndDecryption)
{
    const std::string path = Write("enc.xml", Sealed());
    struct Case {
        const char *fault;
        const char *logged;
    } const cases[] = {
        {"Coffer.dlopen:1", "dlopen failed: libCoffer.so "},
        {"Coffer.dlsym:1", "dlsym failed: DecryptFile "},
        {"DecryptFile:1", "Failed!,"},
    };
    for (const Case &c : cases) {
        qomod_fault_configure(c.fault);
        std::shared_ptr<uint8_t> text;
        uint32_t size = 0;
        EXPECT_EQ(QOCF::GetDecryptBuffer(path.c_str(), text, size), RC_Error) << c.fault;
        EXPECT_TRUE(mLog.Has(c.logged)) << c.fault;
        EXPECT_FALSE(IsLoaded(mCoffer)) << c.fault;
        // The second call is not hit and succeeds.
        EXPECT_EQ(QOCF::GetDecryptBuffer(path.c_str(), text, size), RC_OK) << c.fault;
        EXPECT_EQ(size, std::strlen(kXml)) << c.fault;
    }
}

TEST(DecryptLibraryPath, EnvironmentOverridesTheDefaultBesideTheLibrary)
{
    {
        ScopedEnv lib("QOMOD_DECRYPT_LIB", "/opt/x/libCoffer.so");
        EXPECT_EQ(QOCF::DecryptLibraryPath(), "/opt/x/libCoffer.so");
    }
    // Needed even after the block above, because ScopedEnv restores any value that was set before
    // the test.
    unsetenv("QOMOD_DECRYPT_LIB");
    // Without the override: libCoffer.so in the directory of the binary that
    // holds this code (here the test executable).
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void *>(&QOCF::DecryptLibraryPath), &info), 0);
    std::string self = info.dli_fname;
    // Keeps everything before the last slash: a binary at /a/b/test gives /a/b/libCoffer.so.
    EXPECT_EQ(QOCF::DecryptLibraryPath(), self.substr(0, self.rfind('/')) + "/libCoffer.so");
    EXPECT_EQ(std::strlen(QOCF::DecryptConfigId()), 10u);
}

} // namespace
