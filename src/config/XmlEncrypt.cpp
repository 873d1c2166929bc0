/*
 * Turns one encrypted file into plain bytes by loading a decryption library, calling its
 * DecryptFile function and unloading the library again, all within one call. GetDecryptBuffer
 * drives the sequence and takes the library's location from DecryptLibraryPath, which is fixed on
 * Android and worked out at run time on other hosts. The build-time identifier is checked during
 * compilation and passed along with the file path.
 */
#include "config/XmlEncrypt.h"

#include <dlfcn.h>

#include <cstdlib>
#include <new>

#include "infra/log/Log.h"
#include "qomod_platform/fault.h"

#undef LOG_TAG
#define LOG_TAG "CXmlEncrypt"

#ifndef QOMOD_CONFIG_ID
#error "QOMOD_CONFIG_ID (the configuration identifier) is set by the build"
#endif
#ifndef QOMOD_DECRYPT_LIB_DEVICE_PATH
#define QOMOD_DECRYPT_LIB_DEVICE_PATH "/vendor/lib64/libCoffer.so"
#endif

namespace QOCF {

namespace {

// bool DecryptFile(id, path, &buffer, &size): on true, buffer holds size bytes
// allocated with operator new that outlive the library.
using DecryptFileFn = bool (*)(const char *id, const char *path, uint8_t **buffer, uint32_t *size);

constexpr const char *kDecryptLibName = "libCoffer.so";

// The identifier is exactly ten ASCII letters; a build setting that breaks
// this is caught here rather than by a refused file at run time.
constexpr bool IsConfigId(const char *s, int n = 0)
{
    // n counts the letters passed so far, so "abc" reaches the terminator with n at 3 and fails,
    // and a digit ends the recursion at once with false.
    return *s == '\0' ? n == 10
                      : (((*s >= 'A' && *s <= 'Z') || (*s >= 'a' && *s <= 'z')) && IsConfigId(s + 1, n + 1));
}
static_assert(IsConfigId(QOMOD_CONFIG_ID), "the configuration identifier must be 10 ASCII letters");

#if !defined(__ANDROID__)
std::string DirectoryOfThisLibrary()
{
    Dl_info info{};
    // The function's own address makes dladdr report the binary that contains this code, not the
    // main program. The empty string signals failure to DecryptLibraryPath.
    if (dladdr(reinterpret_cast<void *>(&DirectoryOfThisLibrary), &info) == 0 || info.dli_fname == nullptr) {
        return std::string();
    }
    std::string file = info.dli_fname;
    size_t slash = file.rfind('/');
    return slash == std::string::npos ? std::string(".") : file.substr(0, slash);
}
#endif

} // namespace

const char *DecryptConfigId()
{
    return QOMOD_CONFIG_ID;
}

std::string DecryptLibraryPath()
{
#if defined(__ANDROID__)
    return QOMOD_DECRYPT_LIB_DEVICE_PATH;
#else
    const char *env = std::getenv("QOMOD_DECRYPT_LIB");
    if (env != nullptr && *env != '\0') {
        return env;
    }
    std::string dir = DirectoryOfThisLibrary();
    // Without a directory the bare name is returned, and dlopen then searches the loader's usual
    // places.
    return dir.empty() ? std::string(kDecryptLibName) : dir + "/" + kDecryptLibName;
#endif
}

KRetCode GetDecryptBuffer(const char *path, std::shared_ptr<uint8_t> &text, uint32_t &size)
{
    if (path == nullptr) {
        QLOGE("DecryptFile %s Failed!,", "(null)");
        return RC_Error;
    }

    const std::string libPath = DecryptLibraryPath();
    // RTLD_NOW resolves the library's symbols here, so an unresolved one fails the open instead of
    // the later call.
    void *handle = QOMOD_FAULT("Coffer.dlopen") ? nullptr : dlopen(libPath.c_str(), RTLD_NOW);
    if (handle == nullptr) {
        QLOGE("dlopen failed: %s ", kDecryptLibName);
        const char *why = dlerror();
        QLOGD("dlopen %s: %s", libPath.c_str(), why != nullptr ? why : "injected fault");
        return RC_Error;
    }

    auto decrypt = QOMOD_FAULT("Coffer.dlsym") ? nullptr
                                               : reinterpret_cast<DecryptFileFn>(dlsym(handle, "DecryptFile"));
    if (decrypt == nullptr) {
        QLOGE("dlsym failed: %s ", "DecryptFile");
        dlclose(handle);
        return RC_Error;
    }
    QLOGI("GetrCofferInterface Sucess.");

    uint8_t *buffer = nullptr;
    uint32_t outSize = 0;
    KRetCode ret = RC_Error;
    if (decrypt(QOMOD_CONFIG_ID, path, &buffer, &outSize)) {
        QLOGI("Decrypt %s Sucess. Ptr:%p Size:%lu", path, static_cast<void *>(buffer),
              static_cast<unsigned long>(outSize));
        // The deleter is code of this library, so it can still run after the dlclose below.
        text.reset(buffer, [](uint8_t *p) { ::operator delete(p); });
        size = outSize;
        ret = RC_OK;
    } else {
        QLOGE("DecryptFile %s Failed!,", path);
    }
    // The decrypt pointer is invalid from here on.
    dlclose(handle);
    return ret;
}

} // namespace QOCF
