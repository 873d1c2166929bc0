#pragma once

// Sends the host log to a file for the life of the object, so a test can
// check the exact lines a call printed.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

class LogCapture {
public:
    LogCapture()
    {
        static int serial = 0;
        mPath = testing::TempDir() + "qomod_log_" + std::to_string(getpid()) + "_" + std::to_string(serial++) + ".txt";
        std::remove(mPath.c_str());
        setenv("QOMOD_LOG_FILE", mPath.c_str(), 1);
    }
    ~LogCapture()
    {
        unsetenv("QOMOD_LOG_FILE");
        std::remove(mPath.c_str());
    }

    std::string Text() const
    {
        std::ifstream in(mPath);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    bool Has(const std::string &needle) const { return Text().find(needle) != std::string::npos; }
    size_t Count(const std::string &needle) const
    {
        std::string text = Text();
        size_t n = 0;
        for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) {
            ++n;
        }
        return n;
    }

private:
    std::string mPath;
};
