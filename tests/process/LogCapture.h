#pragma once

// Collects the library's log lines in memory so that tests can check which
// messages a path printed and in what order.

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "infra/log/LogPrinter.h"
#include "infra/log/Logger.h"

namespace qomod_test {

class LogCapture : public Vex::ILogPrinter {
public:
    static LogCapture &Install()
    {
        static LogCapture *capture = [] {
            auto *c = new LogCapture;
            Vex::Logger::Instance().Install(c);  // the logger owns it from here
            return c;
        }();
        return *capture;
    }

    int Print(int, const char *levelText, const char *tag, const char *format, va_list args) override
    {
        char text[2048];
        std::vsnprintf(text, sizeof(text), format, args);
        std::lock_guard<std::mutex> lock(mMutex);
        mLines.push_back(std::string(levelText != nullptr ? levelText : "") + "/" + (tag != nullptr ? tag : "") +
                         ": " + text);
        return 0;
    }
    int Print(int level, const std::string &levelText, const std::string &tag, const std::string &format,
              va_list args) override
    {
        return Print(level, levelText.c_str(), tag.c_str(), format.c_str(), args);
    }

    void Clear()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mLines.clear();
    }
    std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mLines;
    }
    // Index of the first line containing text, -1 when absent.
    int Find(const std::string &text)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (size_t i = 0; i < mLines.size(); ++i) {
            if (mLines[i].find(text) != std::string::npos) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }
    bool Has(const std::string &text) { return Find(text) >= 0; }

private:
    std::mutex mMutex;
    std::vector<std::string> mLines;
};

} // namespace qomod_test
