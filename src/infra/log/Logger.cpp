#include "infra/log/Logger.h"

#include <new>

#include "config/Properties.h"
#include "infra/log/Log.h"

namespace Vex {

Logger &Logger::Instance()
{
    static Logger logger;
    return logger;
}

Logger::~Logger()
{
    std::lock_guard<std::mutex> lock(mMutex);
    delete mPrinter;
    mPrinter = nullptr;
}

void Logger::Print(int level, const char *levelText, const char *tag, const char *format, va_list args)
{
    if ((mLevelMask & level) == 0) {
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

void Logger::InstallPrinter(ILogPrinter *printer)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (mInstallCount++ != 0) {
        delete printer;
        return;
    }
    delete mPrinter;
    mPrinter = printer;
}

void Logger::Release()
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (mInstallCount-- <= 1) {
        delete mPrinter;
        mPrinter = nullptr;
        mInstallCount = 0;
    }
}

namespace {

void Emit(int level, const char *levelText, const char *tag, const char *format, va_list args)
{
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
    va_list args;
    va_start(args, format);
    Emit(LOG_LEVEL_WARN, "W ", tag, format, args);
    va_end(args);
}

void LogError(const char *tag, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    Emit(LOG_LEVEL_ERROR, "E ", tag, format, args);
    va_end(args);
}

} // namespace Vex
