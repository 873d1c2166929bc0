#pragma once

// Shared by the fuzz targets: a private scratch directory, files written from
// fuzzer bytes, and the build's library directory.

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace qomod_fuzz {

// A directory of its own for the process's lifetime (left behind at exit;
// the fuzzer is killed rather than returning).
inline const std::string &ScratchDir()
{
    static const std::string dir = [] {
        const char *tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/qomod-fuzz.XXXXXX";
        if (mkdtemp(&templ[0]) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        return templ;
    }();
    return dir;
}

inline void WriteFile(const std::string &path, const uint8_t *data, size_t size)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || (size > 0 && std::fwrite(data, 1, size, f) != size) || std::fclose(f) != 0) {
        std::perror(path.c_str());
        std::abort();
    }
}

// <build>/lib: fuzzers live in <build>/bin, the libraries loaded by path
// beside libQoMod.so in <build>/lib.
inline std::string BuildLibDir()
{
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0) {
        return "lib";
    }
    std::string path(exe, static_cast<size_t>(n));
    path = path.substr(0, path.rfind('/'));
    return path.substr(0, path.rfind('/')) + "/lib";
}

// Sets name=value unless the caller already chose a value.
inline void DefaultEnv(const char *name, const std::string &value)
{
    setenv(name, value.c_str(), 0);
}

} // namespace qomod_fuzz
