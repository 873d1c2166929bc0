/*
 * Gives tests a private directory, whole-file reads and writes, and environment changes that end
 * with a scope. Log capture combines these: it owns a directory, points the log variable at a file
 * in it, and reads that file afresh for each query. Environment variables are shared by the whole
 * process, so these objects must be nested and not used from tests running in parallel threads.
 */
#pragma once

// Temporary directories, files and captured log lines for the configuration
// and dump tests.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace qomod_test {

class TempDir {
public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qomod-test-XXXXXX").string();
        // mkdtemp replaces the trailing X characters in place, so it needs a writable,
        // null-terminated copy of the pattern.
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp failed";
        }
        mPath = buf.data();
    }
    ~TempDir()
    {
        std::error_code ec;
        // The error_code overload reports failure without throwing, which matters in a destructor.
        std::filesystem::remove_all(mPath, ec);
    }
    // A copy would remove the same directory a second time, while the other object still uses it.
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return mPath; }
    std::string operator/(const std::string &name) const { return mPath + "/" + name; }

private:
    std::string mPath;
};

inline void WriteText(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // A fatal assertion returns from this function only; the calling test carries on.
    ASSERT_TRUE(out.good()) << path;
}

inline std::string ReadText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    // A file that can't be opened reads as an empty string, so a log that was never written simply
    // contains nothing.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::vector<uint8_t> ReadBytes(const std::string &path)
{
    std::string s = ReadText(path);
    return std::vector<uint8_t>(s.begin(), s.end());
}

// Sends the host log lines to a file for the life of the object.
class LogCapture {
public:
    LogCapture() : mFile(mDir / "log.txt") { setenv("QOMOD_LOG_FILE", mFile.c_str(), 1); }
    ~LogCapture() { unsetenv("QOMOD_LOG_FILE"); }
    std::string Text() const { return ReadText(mFile); }
    bool Has(const std::string &needle) const { return Text().find(needle) != std::string::npos; }

private:
    // Must be declared before mFile, whose initialiser uses it. The directory is removed after the
    // destructor body has unset the variable.
    TempDir mDir;
    std::string mFile;
};

// Sets an environment variable for the life of the object, restoring the old value.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const std::string &value) : mName(name)
    {
        const char *old = getenv(name);
        // Tells a variable that was set but empty from one that was absent, so the destructor
        // knows whether to restore or unset it.
        mHad = old != nullptr;
        if (mHad) {
            // Copied before setenv, which may invalidate the pointer that getenv returned.
            mOld = old;
        }
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        if (mHad) {
            setenv(mName.c_str(), mOld.c_str(), 1);
        } else {
            unsetenv(mName.c_str());
        }
    }

private:
    std::string mName;
    std::string mOld;
    bool mHad = false;
};

} // namespace qomod_test
