/*
 * Formats log lines and writes them to a stream, such as the console or a file. Print builds the
 * whole message through FormatMessage, joins it with the line prefix, process and thread ids and
 * tag, then flushes. The prefix comes from a virtual call, so the time-stamp decorator can add
 * LocalTimeStamp without a change to Print. Nothing here locks, so callers must serialise the
 * lines written to one stream.
 */
#include "infra/log/LogPrinter.h"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <memory>
#include <new>

#include "infra/safe/SecureFunc.h"

namespace Vex {

std::string OStreamLogPrinter::FormatMessage(const char *format, va_list args)
{
    if (format == nullptr) {
        return std::string();
    }
    // A 3000-character text fails at 1024 and 2048 and fits at 4096.
    size_t size = kInitialFormatBufferSize;
    for (;;) {
        std::unique_ptr<char[]> buffer(new (std::nothrow) char[size]());
        if (buffer == nullptr) {
            return std::string();
        }
        // Each formatting pass consumes its va_list, so every try works on a fresh copy and args
        // stays usable for the next one.
        va_list copy;
        va_copy(copy, args);
        const int written = vsnprintf_s(buffer.get(), size, size - 1, format, copy);
        va_end(copy);
        if (written >= 0) {
            return std::string(buffer.get(), static_cast<size_t>(written));
        }
        // Only a text that did not fit is worth a bigger buffer; an encoding
        // error or a text beyond the formatter's capacity limit would make
        // the doubling run until memory is exhausted.
        va_copy(copy, args);
        const int needed = std::vsnprintf(nullptr, 0, format, copy);
        va_end(copy);
        if (needed < 0 || size > SECUREC_MEM_MAX_LEN / 2) {
            return std::string();
        }
        size *= 2;
    }
}

int OStreamLogPrinter::Print(int, const char *levelText, const char *tag, const char *format, va_list args)
{
    // Stream errors are sticky: after a failed open or write, later calls stop here with -EIO.
    if (mStream == nullptr || mStream->fail()) {
        return -EIO;
    }
    const std::string prefix = LinePrefix();
    const pid_t pid = getpid();
    const pid_t tid = gettid();
    const std::string message = FormatMessage(format, args);

    std::ostream &os = *mStream;
    os << prefix << std::setw(6) << pid << ' ' << std::setw(6) << tid << ' ' << (levelText != nullptr ? levelText : "")
       << std::setw(20) << kLogTagPrefix << std::left << std::setw(10) << (tag != nullptr ? tag : "") << ": " << message
       << '\n'
       << std::flush;
    return os.fail() ? -EIO : 0;
}

int OStreamLogPrinter::Print(int level, const std::string &levelText, const std::string &tag,
                             const std::string &format, va_list args)
{
    return Print(level, levelText.c_str(), tag.c_str(), format.c_str(), args);
}

ConsoleLogPrinter::ConsoleLogPrinter() : OStreamLogPrinter(std::cout) {}

// The base only keeps the stream's address here; the stream is constructed
// (and opened) before anything prints through it.
FileLogPrinter::FileLogPrinter(const std::string &path) : OStreamLogPrinter(&mFile)
{
    mFile.open(path, std::ios::out | std::ios::trunc | std::ios::binary);
}

std::string LocalTimeStamp()
{
    using namespace std::chrono;
    // Seconds and milliseconds come from one clock reading, so they describe the same instant; a
    // remainder of 7 prints as ".007".
    const auto now = system_clock::now();
    const std::time_t t = system_clock::to_time_t(now);
    std::tm local{};
    // localtime_r fills the caller's own struct, so threads cannot overwrite each other's result
    // as they could with localtime.
    localtime_r(&t, &local);
    char date[32];
    std::strftime(date, sizeof(date), "%Y-%m-%d %H:%M:%S", &local);
    const long ms = static_cast<long>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    char out[48];
    std::snprintf(out, sizeof(out), "%s.%03ld ", date, ms);
    return out;
}

} // namespace Vex
