#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <string>

#include "infra/log/LogPrinter.h"

namespace Vex {

enum class PrinterKind { AndroidLog, Console, File };

// The process-wide logger: level mask, the one installed printer, its mutex
// and the count of installations (the first installation wins; the printer
// created lazily by the first message counts as one).
class Logger {
public:
    static Logger &Instance();

    // Prints when the mask admits the level; creates the default printer
    // (time-stamped phone log) on first use.
    void Print(int level, const char *levelText, const char *tag, const char *format, va_list args);

    // Installs a printer of the given kind wrapped in the time-stamp
    // decorator; discarded when a printer was already installed.
    void Install(PrinterKind kind, const std::string &path = std::string());
    // Takes ownership of any printer; same first-wins rule.
    void Install(ILogPrinter *printer);
    void Release();
    void SetLevelMask(int32_t mask) { mLevelMask.store(mask, std::memory_order_relaxed); }
    int32_t LevelMask() const { return mLevelMask.load(std::memory_order_relaxed); }
    int32_t InstallCount();

    ~Logger();

    Logger(const Logger &) = delete;
    Logger &operator=(const Logger &) = delete;

private:
    Logger() = default;

    std::atomic<int32_t> mLevelMask{15};
    ILogPrinter *mPrinter = nullptr;
    std::mutex mMutex;
    int32_t mInstallCount = 0;
};

// Set-up functions. The library never calls them: it relies on the default
// printer. An embedding program or a tool may choose another printer, once.
void InstallLogPrinter(PrinterKind kind, const std::string &path = std::string());
void ReleaseLogger();
void SetLogLevelMask(int32_t mask);

} // namespace Vex
