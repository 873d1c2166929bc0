#pragma once

// The four level functions and the macros every module logs through.
//
// A .cpp file defines LOG_TAG (its module tag) before using the macros:
//   #define LOG_TAG "ModRegis"
//   QLOGE("ActualInit failed");
// QLOGx fills the common "[%-13.13s, %3d] " prefix with the calling
// function's name and the real source line; QLOGx_FN names the function
// explicitly where the message belongs to another operation.

#include <cstdarg>

namespace Vex {

enum LogLevel : int {
    LOG_LEVEL_DEBUG = 1,
    LOG_LEVEL_INFO = 2,
    LOG_LEVEL_WARN = 4,
    LOG_LEVEL_ERROR = 8,
};

void LogDebug(const char *tag, const char *format, ...) __attribute__((format(printf, 2, 3)));
void LogInfo(const char *tag, const char *format, ...) __attribute__((format(printf, 2, 3)));
void LogWarn(const char *tag, const char *format, ...) __attribute__((format(printf, 2, 3)));
void LogError(const char *tag, const char *format, ...) __attribute__((format(printf, 2, 3)));

} // namespace Vex

#define QLOG_PREFIX "[%-13.13s, %3d] "

#define QLOGD_FN(fn, fmt, ...) ::Vex::LogDebug(LOG_TAG, QLOG_PREFIX fmt, fn, __LINE__, ##__VA_ARGS__)
#define QLOGI_FN(fn, fmt, ...) ::Vex::LogInfo(LOG_TAG, QLOG_PREFIX fmt, fn, __LINE__, ##__VA_ARGS__)
#define QLOGW_FN(fn, fmt, ...) ::Vex::LogWarn(LOG_TAG, QLOG_PREFIX fmt, fn, __LINE__, ##__VA_ARGS__)
#define QLOGE_FN(fn, fmt, ...) ::Vex::LogError(LOG_TAG, QLOG_PREFIX fmt, fn, __LINE__, ##__VA_ARGS__)

#define QLOGD(fmt, ...) QLOGD_FN(__func__, fmt, ##__VA_ARGS__)
#define QLOGI(fmt, ...) QLOGI_FN(__func__, fmt, ##__VA_ARGS__)
#define QLOGW(fmt, ...) QLOGW_FN(__func__, fmt, ##__VA_ARGS__)
#define QLOGE(fmt, ...) QLOGE_FN(__func__, fmt, ##__VA_ARGS__)

// "Enter Func: %s line: %d", the one debug family without the prefix.
#define QLOG_ENTER_FUNC(name) ::Vex::LogDebug(LOG_TAG, "Enter Func: %s line: %d", name, __LINE__)
