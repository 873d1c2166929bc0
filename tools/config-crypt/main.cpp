// qomod-config-crypt: encrypts and decrypts configuration files for the host
// decryption library, and makes keys.
//
//   qomod-config-crypt --keygen FILE
//   qomod-config-crypt [--key FILE] [--id ID] --encrypt IN OUT
//   qomod-config-crypt [--key FILE] [--id ID] --decrypt IN OUT
//
// The key file comes from --key, else $QOMOD_CONFIG_KEY_FILE, else the path
// set at build time. OUT is replaced only once it is completely written.

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "CofferFormat.h"

#ifndef QOMOD_CONFIG_ID
#error "QOMOD_CONFIG_ID is set by the build"
#endif

namespace {

const char kUsage[] =
    "usage: qomod-config-crypt --keygen FILE\n"
    "       qomod-config-crypt [--key FILE] [--id ID] --encrypt IN OUT\n"
    "       qomod-config-crypt [--key FILE] [--id ID] --decrypt IN OUT\n"
    "The key file defaults to $QOMOD_CONFIG_KEY_FILE; ID (10 letters) defaults to the build's identifier.\n";

// Returns 1 so that main can report and exit in one statement. Wrong usage exits with 2 instead.
int Fail(const std::string &message)
{
    std::fprintf(stderr, "qomod-config-crypt: %s\n", message.c_str());
    return 1;
}

// Writes data to a temporary file beside path and renames it into place, so
// a failed run never leaves a half-written OUT.
bool WriteAtomically(const std::string &path, const uint8_t *data, size_t len, mode_t mode, std::string &err)
{
    // The temporary file sits in the same directory as the target because rename is atomic only
    // within one file system.
    std::string tmp = path + ".XXXXXX";
    // mkstemp replaces the X characters in place, so it needs a writable, null-terminated buffer.
    std::vector<char> name(tmp.begin(), tmp.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd < 0) {
        err = "cannot create a temporary file beside " + path + ": " + std::strerror(errno);
        return false;
    }
    size_t done = 0;
    // mkstemp creates the file for its owner only. fchmod sets the wanted mode exactly, without
    // the umask, before any data is written.
    bool ok = fchmod(fd, mode) == 0;
    // write may accept only part of the data, so the loop continues from the last byte taken. A
    // call interrupted by a signal is repeated, and a result of 0 counts as failure instead of
    // looping forever. Empty data skips the loop and gives an empty file.
    while (ok && done < len) {
        const ssize_t n = ::write(fd, data + done, len - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        ok = n > 0;
        if (ok) {
            done += static_cast<size_t>(n);
        }
    }
    // The data is forced to disk before the rename, so that a crash cannot leave the new name
    // pointing at missing content.
    ok = ok && ::fsync(fd) == 0;
    // close stands first so that the descriptor is released even after an earlier failure.
    ok = (::close(fd) == 0) && ok;
    if (!ok || std::rename(name.data(), path.c_str()) != 0) {
        err = "cannot write " + path + ": " + std::strerror(errno);
        ::unlink(name.data());
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    std::string keyPath = coffer::KeyFilePath();
    std::string id = QOMOD_CONFIG_ID;
    std::string mode;
    std::vector<std::string> operands;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // A --key or --id in last position has no value, fails this test and ends up in the branch
        // for incomplete options.
        if ((arg == "--key" || arg == "--id") && i + 1 < argc) {
            (arg == "--key" ? keyPath : id) = argv[++i];
        } else if (arg == "--encrypt" || arg == "--decrypt" || arg == "--keygen") {
            // Only one mode may be given; repeating the same one is refused too.
            if (!mode.empty()) {
                std::fputs(kUsage, stderr);
                return 2;
            }
            mode = arg;
        } else if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (!arg.empty() && arg[0] == '-') {
            // A lone "-" also lands here, so it cannot be used to name standard input or output.
            std::fprintf(stderr, "qomod-config-crypt: unknown or incomplete option %s\n", arg.c_str());
            std::fputs(kUsage, stderr);
            return 2;
        } else {
            operands.push_back(arg);
        }
    }
    const size_t wanted = mode == "--keygen" ? 1 : 2;
    if (mode.empty() || operands.size() != wanted) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    // Has to precede the key and cipher calls. The result is 1, not an error, when the library was
    // already initialised.
    if (sodium_init() < 0) {
        return Fail("libsodium cannot be initialised");
    }

    std::string err;
    if (mode == "--keygen") {
        if (!coffer::GenerateKeyFile(operands[0], err)) {
            return Fail(err);
        }
        std::fprintf(stderr, "qomod-config-crypt: new key written to %s (mode 0600)\n", operands[0].c_str());
        return 0;
    }

    // Checked after the keygen branch, because making a key does not use the identifier.
    if (!coffer::IsValidId(id.c_str())) {
        return Fail("the identifier must be exactly 10 ASCII letters: " + id);
    }
    const std::string &in = operands[0];
    const std::string &out = operands[1];
    coffer::Key key;
    if (!coffer::LoadKey(keyPath, key, err)) {
        return Fail(err);
    }
    std::vector<uint8_t> input;
    if (!coffer::ReadWholeFile(in, input, err)) {
        return Fail(err);
    }

    if (mode == "--encrypt") {
        std::vector<uint8_t> sealed;
        if (!coffer::Seal(input.data(), input.size(), id.c_str(), key, sealed)) {
            return Fail("cannot encrypt " + in);
        }
        if (!WriteAtomically(out, sealed.data(), sealed.size(), 0644, err)) {
            return Fail(err);
        }
        return 0;
    }

    // Sized from the input length before decryption; Open then reports in plainLen how many bytes
    // are to be written.
    std::vector<uint8_t> plain(coffer::PlainLength(input.size()));
    size_t plainLen = 0;
    if (!coffer::Open(input.data(), input.size(), id.c_str(), key, plain.data(), &plainLen)) {
        return Fail(in + " is not a configuration file encrypted with this key and identifier "
                         "(or it was altered or truncated)");
    }
    // Decrypted output is readable by its owner only, while encrypted output gets 0644.
    const bool written = WriteAtomically(out, plain.data(), plainLen, 0600, err);
    // Wipes the decrypted bytes whether or not the write succeeded, which is why the result is
    // kept in a variable first. Freeing the vector alone would leave them in memory.
    sodium_memzero(plain.data(), plain.size());
    return written ? 0 : Fail(err);
}
