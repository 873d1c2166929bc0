#pragma once

// Helpers for the infrastructure tests: temporary files, capture of the host
// log, and checks inside forked children (the property record is computed
// once per process, so tests that need fresh properties run in a child).

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace qomod_test {

class TempFile {
public:
    explicit TempFile(const char *stem = "qomod_test")
    {
        std::string pattern = std::string("/tmp/") + stem + "_XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        int fd = mkstemp(buf.data());
        if (fd >= 0) {
            close(fd);
        }
        mPath = buf.data();
    }
    ~TempFile() { unlink(mPath.c_str()); }
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;

    const std::string &Path() const { return mPath; }
    const char *c_str() const { return mPath.c_str(); }

    std::string Read() const
    {
        std::ifstream in(mPath, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    void Write(const std::string &text) const
    {
        std::ofstream out(mPath, std::ios::binary | std::ios::trunc);
        out << text;
    }

private:
    std::string mPath;
};

// Routes the host phone log into a temporary file for the life of the object.
class LogCapture {
public:
    LogCapture() : mFile("qomod_log") { setenv("QOMOD_LOG_FILE", mFile.c_str(), 1); }
    ~LogCapture() { unsetenv("QOMOD_LOG_FILE"); }

    std::string Text() const { return mFile.Read(); }
    std::vector<std::string> Lines() const
    {
        std::vector<std::string> lines;
        std::istringstream in(Text());
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }
    bool Contains(const std::string &needle) const { return Text().find(needle) != std::string::npos; }
    void Clear() const { mFile.Write(""); }

private:
    TempFile mFile;
};

// Checks inside a forked child: a failed check prints its text to stderr
// (shown by the parent when the exit code is wrong) and marks the child failed.
inline int &ChildFailures()
{
    static int failures = 0;
    return failures;
}

#define CHILD_CHECK(cond)                                                                  \
    do {                                                                                   \
        if (!(cond)) {                                                                     \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++::qomod_test::ChildFailures();                                               \
        }                                                                                  \
    } while (0)

// Runs the statements in a forked child that ends with exit() (static
// destructors and exit handlers run) and expects every CHILD_CHECK to hold.
template <typename Body>
void RunInChild(Body body)
{
    body();
    std::fflush(nullptr);
    std::exit(ChildFailures() == 0 ? 0 : 1);
}

#define EXPECT_IN_CHILD(...) \
    EXPECT_EXIT((::qomod_test::RunInChild([&]() { __VA_ARGS__; })), ::testing::ExitedWithCode(0), "")

} // namespace qomod_test
