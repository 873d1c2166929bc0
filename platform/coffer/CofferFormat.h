#pragma once

// File format and key handling of the host decryption library, shared with
// the command-line tool that encrypts configuration files.
//
// An encrypted file is a 32-byte header followed by the XChaCha20-Poly1305
// (IETF) ciphertext and its 16-byte tag:
//
//   offset  size  content
//   0       4     format tag "QMCF"
//   4       1     format version (1)
//   5       1     cipher (1: XChaCha20-Poly1305-IETF)
//   6       2     reserved, zero
//   8       24    nonce
//   32      n     ciphertext
//   32 + n  16    authentication tag
//
// The header and the configuration identifier are authenticated as associated
// data, so a file sealed for one identifier or with an altered header is
// refused like a tampered one.
//
// A key file holds the 32-byte key as 64 hexadecimal digits (trailing blanks
// and a newline allowed). The key is never written anywhere else.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace coffer {

constexpr size_t kKeyBytes = 32;
constexpr size_t kHeaderBytes = 32;
constexpr size_t kTagBytes = 16;
constexpr size_t kIdLength = 10;
// Configuration files are small; anything larger is refused before it is read.
constexpr size_t kMaxFileBytes = 16u << 20;
constexpr uint8_t kFormatVersion = 1;
constexpr uint8_t kCipherXChaCha20Poly1305 = 1;
extern const char kFormatTag[4];  // "QMCF"

// A key that wipes itself.
class Key {
public:
    Key();
    ~Key();
    Key(const Key &) = delete;
    Key &operator=(const Key &) = delete;
    uint8_t *data() { return mBytes; }
    const uint8_t *data() const { return mBytes; }

private:
    uint8_t mBytes[kKeyBytes];
};

// libsodium ready for use; false when it cannot be initialised.
bool Init();

// True for exactly ten ASCII letters.
bool IsValidId(const char *id);

// The key file in use: $QOMOD_CONFIG_KEY_FILE, else the path set at build
// time (empty when none was set).
std::string KeyFilePath();

// Reads and decodes a key file. On failure err says why (never the key).
bool LoadKey(const std::string &path, Key &key, std::string &err);

// Creates a new key file with a random key, readable by its owner only. An
// existing file is never overwritten.
bool GenerateKeyFile(const std::string &path, std::string &err);

// Reads a whole file of at most kMaxFileBytes.
bool ReadWholeFile(const std::string &path, std::vector<uint8_t> &out, std::string &err);

// Encrypts plain into out (header, ciphertext, tag) with a fresh nonce.
bool Seal(const uint8_t *plain, size_t plainLen, const char *id, const Key &key, std::vector<uint8_t> &out);

// Plain text length of an encrypted file of sealedLen bytes; 0 when it is
// too short to be one.
size_t PlainLength(size_t sealedLen);

// Checks the header and the tag and decrypts into plain, which holds at least
// PlainLength(sealedLen) bytes. False for anything malformed, tampered with,
// truncated or sealed under another key or identifier; plain is then wiped.
bool Open(const uint8_t *sealed, size_t sealedLen, const char *id, const Key &key, uint8_t *plain,
          size_t *plainLen);

} // namespace coffer
