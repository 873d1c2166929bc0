/*
 * Seals and opens configuration files with XChaCha20-Poly1305 and handles the hex key file they
 * depend on. A sealed file is a 32-byte header (format tag, version, cipher, two zero bytes,
 * 24-byte nonce), then the ciphertext, then the 16-byte tag. The header and the caller's
 * identifier are authenticated along with the text, so a file opens only under the same key and
 * identifier it was sealed with. To open one, load the key, read the file, allocate PlainLength
 * bytes and pass them to Open. Functions report failure by returning false, and those that take
 * err also describe the cause there.
 */
#include "CofferFormat.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef QOMOD_CONFIG_KEY_FILE_DEFAULT
// An empty default makes LoadKey fail with a hint to set the variable, unless the build supplies a
// path.
#define QOMOD_CONFIG_KEY_FILE_DEFAULT ""
#endif

namespace coffer {

const char kFormatTag[4] = {'Q', 'M', 'C', 'F'};

static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == kKeyBytes, "key size");
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == kTagBytes, "tag size");
// 8 fixed bytes plus the 24-byte nonce make 32; WriteHeader, BuildAd and Open all rely on this
// layout.
static_assert(8 + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == kHeaderBytes, "header holds the nonce");

namespace {

constexpr size_t kNonceOffset = 8;

void WriteHeader(uint8_t *header, const uint8_t *nonce)
{
    std::memcpy(header, kFormatTag, sizeof(kFormatTag));
    header[4] = kFormatVersion;
    header[5] = kCipherXChaCha20Poly1305;
    header[6] = 0;
    header[7] = 0;
    std::memcpy(header + kNonceOffset, nonce, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
}

// Associated data: the header, then the identifier.
void BuildAd(const uint8_t *header, const char *id, uint8_t *ad)
{
    std::memcpy(ad, header, kHeaderBytes);
    // Copies exactly kIdLength characters without the terminator, so the identifier must have
    // passed IsValidId first; Seal and Open both check it.
    std::memcpy(ad + kHeaderBytes, id, kIdLength);
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    // Negative marks a non-digit, which LoadKey tests for.
    return -1;
}

} // namespace

Key::Key()
{
    std::memset(mBytes, 0, sizeof(mBytes));
}

Key::~Key()
{
    // sodium_memzero is not optimised away, as a plain memset before the end of the object's life
    // could be.
    sodium_memzero(mBytes, sizeof(mBytes));
}

bool Init()
{
    // sodium_init returns 1 when the library is already initialised, so repeated calls succeed.
    return sodium_init() >= 0;
}

bool IsValidId(const char *id)
{
    if (id == nullptr) {
        return false;
    }
    size_t n = 0;
    for (; id[n] != '\0'; ++n) {
        const char c = id[n];
        // The length test comes first, so an overlong string is rejected at its first extra
        // character instead of being scanned to its end.
        if (n >= kIdLength || !((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) {
            return false;
        }
    }
    return n == kIdLength;
}

std::string KeyFilePath()
{
    const char *env = std::getenv("QOMOD_CONFIG_KEY_FILE");
    if (env != nullptr && *env != '\0') {
        return env;
    }
    return QOMOD_CONFIG_KEY_FILE_DEFAULT;
}

bool ReadWholeFile(const std::string &path, std::vector<uint8_t> &out, std::string &err)
{
    out.clear();
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        err = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    // Checked on the open descriptor, so the type and size belong to the very file that is read;
    // pipes and devices, whose st_size says nothing useful, are refused.
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
        err = path + " is not a regular file";
        std::fclose(f);
        return false;
    }
    if (static_cast<uint64_t>(st.st_size) > kMaxFileBytes) {
        err = path + " is larger than " + std::to_string(kMaxFileBytes) + " bytes";
        std::fclose(f);
        return false;
    }
    out.resize(static_cast<size_t>(st.st_size));
    // An empty file skips fread and counts as a successful read of zero bytes.
    const size_t got = out.empty() ? 0 : std::fread(out.data(), 1, out.size(), f);
    const bool ok = got == out.size() && std::ferror(f) == 0;
    std::fclose(f);
    if (!ok) {
        err = "cannot read " + path;
        out.clear();
    }
    return ok;
}

bool LoadKey(const std::string &path, Key &key, std::string &err)
{
    if (path.empty()) {
        err = "no key file: set QOMOD_CONFIG_KEY_FILE";
        return false;
    }
    std::vector<uint8_t> text;
    if (!ReadWholeFile(path, text, err)) {
        return false;
    }
    // Two digits make one key byte: "3f" gives hi 3 and lo 15, so 0x3F. Only whitespace may follow
    // the 64 digits, which admits the newline GenerateKeyFile writes.
    bool ok = text.size() >= 2 * kKeyBytes;
    for (size_t i = 0; ok && i < kKeyBytes; ++i) {
        const int hi = HexValue(static_cast<char>(text[2 * i]));
        const int lo = HexValue(static_cast<char>(text[2 * i + 1]));
        ok = hi >= 0 && lo >= 0;
        key.data()[i] = static_cast<uint8_t>((hi << 4) | (lo & 0xF));
    }
    for (size_t i = 2 * kKeyBytes; ok && i < text.size(); ++i) {
        ok = text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n';
    }
    // The digits are the key in another form, so they are wiped whether or not parsing succeeded.
    sodium_memzero(text.data(), text.size());
    if (!ok) {
        sodium_memzero(key.data(), kKeyBytes);
        err = "key file " + path + " does not hold 64 hexadecimal digits";
    }
    return ok;
}

bool GenerateKeyFile(const std::string &path, std::string &err)
{
    if (!Init()) {
        err = "libsodium cannot be initialised";
        return false;
    }
    // O_EXCL makes creation fail if the path exists, so an existing key is never overwritten; 0600
    // limits access to the owner.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        err = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    Key key;
    randombytes_buf(key.data(), kKeyBytes);
    char hex[2 * kKeyBytes + 2];
    sodium_bin2hex(hex, sizeof(hex), key.data(), kKeyBytes);
    // Replaces the terminator sodium_bin2hex put after the 64 digits; 65 bytes are written,
    // without the new terminator.
    hex[2 * kKeyBytes] = '\n';
    hex[2 * kKeyBytes + 1] = '\0';
    const size_t want = 2 * kKeyBytes + 1;
    const bool ok = ::write(fd, hex, want) == static_cast<ssize_t>(want) && ::fsync(fd) == 0;
    sodium_memzero(hex, sizeof(hex));
    if (::close(fd) != 0 || !ok) {
        err = "cannot write " + path;
        ::unlink(path.c_str());
        return false;
    }
    return true;
}

bool Seal(const uint8_t *plain, size_t plainLen, const char *id, const Key &key, std::vector<uint8_t> &out)
{
    if (!Init() || !IsValidId(id) || (plain == nullptr && plainLen != 0) ||
        plainLen > kMaxFileBytes - kHeaderBytes - kTagBytes) {
        return false;
    }
    uint8_t nonce[crypto_aead_xchacha20poly1305_ietf_NPUBBYTES];
    randombytes_buf(nonce, sizeof(nonce));
    out.assign(kHeaderBytes + plainLen + kTagBytes, 0);
    WriteHeader(out.data(), nonce);
    uint8_t ad[kHeaderBytes + kIdLength];
    BuildAd(out.data(), id, ad);
    unsigned long long sealedLen = 0;
    const int rc = crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + kHeaderBytes, &sealedLen, plain,
                                                              plainLen, ad, sizeof(ad), nullptr, nonce, key.data());
    if (rc != 0 || sealedLen != plainLen + kTagBytes) {
        out.clear();
        return false;
    }
    return true;
}

size_t PlainLength(size_t sealedLen)
{
    return sealedLen < kHeaderBytes + kTagBytes ? 0 : sealedLen - kHeaderBytes - kTagBytes;
}

bool Open(const uint8_t *sealed, size_t sealedLen, const char *id, const Key &key, uint8_t *plain,
          size_t *plainLen)
{
    if (sealed == nullptr || plainLen == nullptr || !Init() || !IsValidId(id) ||
        sealedLen < kHeaderBytes + kTagBytes || sealedLen > kMaxFileBytes) {
        return false;
    }
    if (std::memcmp(sealed, kFormatTag, sizeof(kFormatTag)) != 0 || sealed[4] != kFormatVersion ||
        sealed[5] != kCipherXChaCha20Poly1305 || sealed[6] != 0 || sealed[7] != 0) {
        return false;
    }
    const size_t expected = PlainLength(sealedLen);
    if (plain == nullptr && expected != 0) {
        return false;
    }
    uint8_t ad[kHeaderBytes + kIdLength];
    BuildAd(sealed, id, ad);
    unsigned long long got = 0;
    const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(plain, &got, nullptr, sealed + kHeaderBytes,
                                                              sealedLen - kHeaderBytes, ad, sizeof(ad),
                                                              sealed + kNonceOffset, key.data());
    if (rc != 0 || got != expected) {
        if (plain != nullptr) {
            sodium_memzero(plain, expected);
        }
        return false;
    }
    *plainLen = static_cast<size_t>(got);
    return true;
}

} // namespace coffer
