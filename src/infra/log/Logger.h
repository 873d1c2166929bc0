#pragma once

#include <cstdarg>
#include <memory>
#include <mutex>

#include "infra/log/LogPrinter.h"

namespace Vex {

enum class PrinterKind { AndroidLog, Console, File };

// The process-wide logger: level mask, the one installed printer, its mutex
// and the count of installations (the first installation wins).
class Logger {
public:
    static Logger &Instance();

    void Print(int level, const char *levelText, const char *tag, const char *format, va_list args);

    // Installs a printer wrapped in the time-stamp decorator; discarded when a
    // printer was already installed (the lazily created default counts).
    void Install(PrinterKind kind, const char *path = nullptr);
    void Release();
    void SetLevelMask(int mask) { mLevelMask = mask; }
    int LevelMask() const { return mLevelMask; }

    ~Logger();

private:
    Logger() = default;
    void InstallPrinter(ILogPrinter *printer);

    int mLevelMask = 15;
    ILogPrinter *mPrinter = nullptr;
    std::mutex mMutex;
    int mInstallCount = 0;
};

} // namespace Vex
