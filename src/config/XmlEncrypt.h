#pragma once

// Call site of the device's decryption library. The library is opened, asked
// for the plain text of one file and closed again within each call.

#include <cstdint>
#include <memory>
#include <string>

#include "qomod/QoMod.h"

namespace QOCF {

// Decrypts the file at path through the decryption library. On RC_OK, text
// owns the decrypted bytes (released with operator delete) and size holds
// their number; the text need not end in a NUL. RC_Error otherwise, with text
// and size untouched.
KRetCode GetDecryptBuffer(const char *path, std::shared_ptr<uint8_t> &text, uint32_t &size);

// Where the decryption library is loaded from. Device builds use the built-in
// location; host builds take QOMOD_DECRYPT_LIB, else the library installed
// beside the one holding this code.
std::string DecryptLibraryPath();

// The identifier that names this library's configuration to the decryption
// library (a build-time setting).
const char *DecryptConfigId();

} // namespace QOCF
