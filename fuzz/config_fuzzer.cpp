// The configuration reader on arbitrary bytes, through both of its paths.
//
// First byte: how the rest reaches GetXMLConfig.
//   0  the bytes are the file (the decryption library refuses them, the
//      reader falls back to plain XML);
//   1  the bytes are sealed with the fuzzer's key, so the decrypted text is
//      arbitrary; the result must equal reading the same text as plain XML;
//   2  sealed, then altered (one byte changed, or cut short) as directed by
//      the next bytes: the decryption library must refuse the file and the
//      reader treat it as plain XML.

#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CofferFormat.h"
#include "FuzzSupport.h"
#include "config/ModConfig.h"
#include "config/XmlConfig.h"
#include "config/XmlEncrypt.h"

namespace {

coffer::Key &FuzzKey()
{
    static coffer::Key key;
    return key;
}

bool SameConfig(const QOCF::ModConfig &a, const QOCF::ModConfig &b)
{
    return a.byPassRegis == b.byPassRegis && a.byPassOf == b.byPassOf && a.byPassProcess == b.byPassProcess &&
           a.enableDumpDrawOrb == b.enableDumpDrawOrb && a.enableDumpDrawBox == b.enableDumpDrawBox &&
           a.enableSaveDrawDump == b.enableSaveDrawDump && a.enableSaveWarpDump == b.enableSaveWarpDump &&
           a.enableSaveDiff == b.enableSaveDiff && a.enableSaveDiffMask == b.enableSaveDiffMask &&
           a.enableSaveDiffMorpho == b.enableSaveDiffMorpho && a.enableSaveOfPgm == b.enableSaveOfPgm &&
           a.enableSaveOfGray == b.enableSaveOfGray && a.enableSaveOfMask == b.enableSaveOfMask &&
           a.enableSaveOfInput == b.enableSaveOfInput && a.ofHeight == b.ofHeight && a.ofWidth == b.ofWidth &&
           a.minBoxBorder == b.minBoxBorder && a.minDiffPointInBox == b.minDiffPointInBox &&
           a.madThreshold == b.madThreshold && a.dspLibSkel == b.dspLibSkel;
}

KRetCode ReadFile(const std::string &path, const uint8_t *data, size_t size, QOCF::ModConfig &config)
{
    qomod_fuzz::WriteFile(path, data, size);
    const KRetCode rc = QOCF::GetXMLConfig(path, config);
    if (rc != RC_OK && rc != RC_Error) {
        std::fprintf(stderr, "GetXMLConfig returned %d\n", static_cast<int>(rc));
        std::abort();
    }
    return rc;
}

void Check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "config fuzzer: %s\n", what);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const std::string &dir = qomod_fuzz::ScratchDir();
    // The reader logs every refused file; the fuzzer's own output stays readable.
    qomod_fuzz::DefaultEnv("QOMOD_LOG_FILE", "/dev/null");
    qomod_fuzz::DefaultEnv("QOMOD_DECRYPT_LIB", qomod_fuzz::BuildLibDir() + "/libCoffer.so");
    const std::string keyFile = dir + "/fuzz.key";
    std::string err;
    if (!coffer::Init() || !coffer::GenerateKeyFile(keyFile, err) || !coffer::LoadKey(keyFile, FuzzKey(), err)) {
        std::fprintf(stderr, "config fuzzer: no key: %s\n", err.c_str());
        std::abort();
    }
    setenv("QOMOD_CONFIG_KEY_FILE", keyFile.c_str(), 1);
    // The reader opens and closes the decryption library at every call. Held
    // open here, its code stays mapped: libFuzzer keeps the coverage counters
    // of every module it has seen and would write to an unmapped one.
    if (dlopen(std::getenv("QOMOD_DECRYPT_LIB"), RTLD_NOW | RTLD_NODELETE) == nullptr) {
        std::fprintf(stderr, "config fuzzer: %s\n", dlerror());
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    const std::string path = qomod_fuzz::ScratchDir() + "/config.xml";
    const std::string plainPath = qomod_fuzz::ScratchDir() + "/plain.xml";
    const uint8_t mode = data[0] % 3;
    ++data;
    --size;

    if (mode == 0) {
        QOCF::ModConfig config;
        ReadFile(path, data, size, config);
        return 0;
    }

    size_t cut = 0;
    size_t flipAt = 0;
    uint8_t flip = 0;
    if (mode == 2) {
        if (size < 3) {
            return 0;
        }
        flipAt = static_cast<size_t>(data[0]) | static_cast<size_t>(data[1]) << 8;
        flip = data[2];
        data += 3;
        size -= 3;
    }

    std::vector<uint8_t> sealed;
    Check(coffer::Seal(data, size, QOCF::DecryptConfigId(), FuzzKey(), sealed), "Seal failed");
    if (mode == 2) {
        // flip == 0 cuts the file short instead of changing a byte.
        if (flip == 0) {
            cut = 1 + flipAt % sealed.size();
            sealed.resize(sealed.size() - cut);
        } else {
            sealed[flipAt % sealed.size()] ^= flip;
        }
    }

    QOCF::ModConfig fromSealed;
    const KRetCode rcSealed = ReadFile(path, sealed.data(), sealed.size(), fromSealed);
    if (mode == 1) {
        // An encrypted configuration means exactly what its plain text means.
        QOCF::ModConfig fromPlain;
        const KRetCode rcPlain = ReadFile(plainPath, data, size, fromPlain);
        Check(rcSealed == rcPlain, "sealed and plain text read differently");
        Check(rcSealed != RC_OK || SameConfig(fromSealed, fromPlain), "sealed and plain text give other settings");
    } else {
        // A damaged file must not decrypt: read as plain XML it holds the
        // sealed bytes, which are no XML document.
        std::shared_ptr<uint8_t> text;
        uint32_t textSize = 0;
        Check(QOCF::GetDecryptBuffer(path.c_str(), text, textSize) == RC_Error, "a damaged sealed file decrypted");
    }
    return 0;
}
