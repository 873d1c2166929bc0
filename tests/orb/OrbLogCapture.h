/*
 * Formats each message the logger hands it and appends it to one list, which tests then search,
 * read whole or empty. A single instance is created and installed in the logger on first use, and
 * the inline constant at the end forces that during static initialisation. One mutex guards the
 * list, and lines pile up across tests until Clear is called.
 */
#pragma once

// Keeps the engine's log lines in memory so tests can check the messages.

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "infra/log/LogPrinter.h"
#include "infra/log/Logger.h"

namespace orbtest {

class LogCapture : public Vex::ILogPrinter {
public:
    static LogCapture &Get()
    {
        // The static initialiser runs once even under concurrent calls. The object is never
        // deleted, so the logger's pointer to it stays valid during shutdown.
        static LogCapture *capture = [] {
            auto *c = new LogCapture;
            Vex::Logger::Instance().Install(c);
            return c;
        }();
        return *capture;
    }
    int Print(int, const char *, const char *tag, const char *format, va_list args) override
    {
        // Longer messages are cut to 2047 characters, so Has cannot find text beyond that.
        char text[2048];
        std::vsnprintf(text, sizeof(text), format, args);
        std::lock_guard<std::mutex> lock(mMutex);
        mLines.push_back(std::string(tag != nullptr ? tag : "") + ": " + text);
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
    bool Has(const std::string &text)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (const std::string &l : mLines) {
            if (l.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    std::string All()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        std::string s;
        for (const std::string &l : mLines) {
            s += l + "\n";
        }
        return s;
    }

private:
    std::mutex mMutex;
    std::vector<std::string> mLines;
};

// The logger keeps the first printer it is given: install the capture before
// anything logs.
inline const bool kLogCaptureInstalled = (LogCapture::Get(), true);

} // namespace orbtest
