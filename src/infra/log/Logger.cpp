/*
 * Routes messages from the level functions through Emit to the one process-wide logger, and
 * manages which printer it holds. LogDebug and LogInfo apply property switches, Emit drops
 * messages once the logger is destroyed, and Logger::Print tests the level mask before taking the
 * mutex. That mutex guards the printer pointer and the install count. It stays held while the
 * printer runs, so a printer that logs through the macros would deadlock.
 */
#include "infra/log/Logger.h"

#include <new>

#include "config/Properties.h"
#include "infra/log/Log.h"

namespace Vex {

namespace {

// Set once the logger is gone at process exit. A constant-initialised atomic
// stays valid through every destructor, so late messages are dropped instead
// of reaching a destroyed logger.
std::atomic<bool> gLoggerDestroyed{false};

} // namespace

Logger &Logger::Instance()
{
    static Logger logger;
    return logger;
}

Logger::~Logger()
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Set before the printer is deleted, so that Emit turns later messages away before they touch
    // the mutex or the printer.
    gLoggerDestroyed.store(true);
    delete mPrinter;
    mPrinter = nullptr;
}

void Logger::Print(int level, const char *levelText, const char *tag, const char *format, va_list args)
{
    // Levels are single bits: a mask of 12 (4 + 8) lets only warnings and errors through.
    if ((LevelMask() & level) == 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    if (mPrinter == nullptr) {
        mPrinter = new (std::nothrow) TimingLogPrinter<AndroidSystemLogPrinter>();
        if (mPrinter == nullptr) {
            return;
        }
        mInstallCount = 1;
    }
    mPrinter->Print(level, levelText, tag, format, args);
}

void Logger::Install(ILogPrinter *printer)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // The count rises even when the printer is discarded, so releases must match installs: after
    // two installs, the first Release only lowers 2 to 1 and the second deletes the printer.
    if (mInstallCount++ != 0) {
        delete printer;
        return;
    }
    delete mPrinter;
    mPrinter = printer;
}

void Logger::Install(PrinterKind kind, const std::string &path)
{
    ILogPrinter *printer = nullptr;
    switch (kind) {
        case PrinterKind::AndroidLog: printer = new (std::nothrow) TimingLogPrinter<AndroidSystemLogPrinter>(); break;
        case PrinterKind::Console: printer = new (std::nothrow) TimingLogPrinter<ConsoleLogPrinter>(); break;
        case PrinterKind::File: printer = new (std::nothrow) TimingLogPrinter<FileLogPrinter>(path); break;
    }
    // A failed allocation leaves the count alone, so a later Install can still win.
    if (printer != nullptr) {
        Install(printer);
    }
}

void Logger::Release()
{
    std::lock_guard<std::mutex> lock(mMutex);
    // After the last release the logger stays usable: the next admitted message creates the
    // default printer again.
    if (mInstallCount-- <= 1) {
        delete mPrinter;
        mPrinter = nullptr;
        // An unbalanced extra release must not leave a negative count, which
        // would make the next installation count as a second one.
        mInstallCount = 0;
    }
}

int32_t Logger::InstallCount()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mInstallCount;
}

void InstallLogPrinter(PrinterKind kind, const std::string &path) { Logger::Instance().Install(kind, path); }

void ReleaseLogger() { Logger::Instance().Release(); }

void SetLogLevelMask(int32_t mask) { Logger::Instance().SetLevelMask(mask); }

namespace {

void Emit(int level, const char *levelText, const char *tag, const char *format, va_list args)
{
    if (gLoggerDestroyed.load(std::memory_order_acquire)) {
        return;
    }
    Logger::Instance().Print(level, levelText, tag, format, args);
}

} // namespace

void LogDebug(const char *tag, const char *format, ...)
{
    if (!GetDebugProperties().debugLogEnable) {
        return;
    }
    va_list args;
    va_start(args, format);
    Emit(LOG_LEVEL_DEBUG, "D ", tag, format, args);
    va_end(args);
}

void LogInfo(const char *tag, const char *format, ...)
{
    // The switch is the reverse of the debug one: info is on unless its property disables it,
    // debug is off unless its property enables it.
    if (GetDebugProperties().logIDisable) {
        return;
    }
    va_list args;
    va_start(args, format);
    Emit(LOG_LEVEL_INFO, "I ", tag, format, args);
    va_end(args);
}

void LogWarn(const char *tag, const char *format, ...)
{
    // Unlike debug and info, warnings and errors have no property switch of their own and answer
    // to the level mask.
    EnsureDebugProperties();
    va_list args;
    va_start(args, format);
    Emit(LOG_LEVEL_WARN, "W ", tag, format, args);
    va_end(args);
}

void LogError(const char *tag, const char *format, ...)
{
    EnsureDebugProperties();
    va_list args;
    va_start(args, format);
    Emit(LOG_LEVEL_ERROR, "E ", tag, format, args);
    va_end(args);
}

} // namespace Vex
