// Host decryption library: decrypts a configuration file sealed by
// qomod-config-crypt, with the key named by QOMOD_CONFIG_KEY_FILE.

#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include <sodium.h>

#include "CofferFormat.h"
#include "qomod_platform/fault.h"

extern "C" __attribute__((visibility("default"))) bool DecryptFile(const char *id, const char *path,
                                                                    uint8_t **buffer, uint32_t *size)
{
    if (QOMOD_FAULT("DecryptFile")) {
        return false;
    }
    if (id == nullptr || path == nullptr || buffer == nullptr || size == nullptr || !coffer::IsValidId(id) ||
        !coffer::Init()) {
        return false;
    }
    std::string err;
    coffer::Key key;
    if (!coffer::LoadKey(coffer::KeyFilePath(), key, err)) {
        return false;
    }
    std::vector<uint8_t> sealed;
    if (!coffer::ReadWholeFile(path, sealed, err)) {
        return false;
    }
    const size_t plainLen = coffer::PlainLength(sealed.size());
    if (plainLen == 0 && sealed.size() < coffer::kHeaderBytes + coffer::kTagBytes) {
        return false;
    }
    // The caller releases the text with operator delete, after this library
    // may have been unloaded: the global operator of the C++ runtime serves.
    auto *plain = static_cast<uint8_t *>(::operator new(plainLen, std::nothrow));
    if (plain == nullptr) {
        return false;
    }
    size_t got = 0;
    if (!coffer::Open(sealed.data(), sealed.size(), id, key, plain, &got)) {
        ::operator delete(plain);
        return false;
    }
    *buffer = plain;
    *size = static_cast<uint32_t>(got);
    return true;
}
