#pragma once

#include <cstdarg>
#include <cstddef>
#include <fstream>
#include <ostream>
#include <string>

namespace Vex {

// The virtual operations keep this order (destructor, the two Print
// overloads, then the line prefix of ITimingLogPrinter): printers built
// elsewhere against the same interface rely on the slots.
class ILogPrinter {
public:
    virtual ~ILogPrinter() = default;
    // Returns 0 on success, a negative errno value on failure.
    virtual int Print(int level, const char *levelText, const char *tag, const char *format, va_list args) = 0;
    virtual int Print(int level, const std::string &levelText, const std::string &tag, const std::string &format,
                      va_list args) = 0;
};

class ITimingLogPrinter : public ILogPrinter {
public:
    // Text put in front of each line; empty unless a decorator supplies one.
    virtual std::string LinePrefix() { return std::string(); }
};

// Writes "<prefix><pid:6> <tid:6> <level>Vex.QoMod.(width 20)<tag:-10>: <message>"
// lines to a stream it holds. The tag's left alignment is left set on the
// stream, so the numeric fields of later lines are left-aligned too.
class OStreamLogPrinter : public ITimingLogPrinter {
public:
    explicit OStreamLogPrinter(std::ostream &stream) : mStream(&stream) {}

    int Print(int level, const char *levelText, const char *tag, const char *format, va_list args) override;
    int Print(int level, const std::string &levelText, const std::string &tag, const std::string &format,
              va_list args) override;

    // Formats into a zeroed 1024-byte buffer, doubling it until the text
    // fits; empty when a buffer cannot be had or the format is unusable.
    static std::string FormatMessage(const char *format, va_list args);

protected:
    explicit OStreamLogPrinter(std::ostream *stream) : mStream(stream) {}

private:
    std::ostream *mStream;
};

class ConsoleLogPrinter : public OStreamLogPrinter {
public:
    ConsoleLogPrinter();
};

// Owns a file stream opened on the path (truncated, binary). A path that
// cannot be opened leaves the stream failed: the printer then writes nothing.
class FileLogPrinter : public OStreamLogPrinter {
public:
    explicit FileLogPrinter(const std::string &path);

    bool IsOpen() const { return mFile.is_open(); }

private:
    std::ofstream mFile;
};

// Writes to the phone log under "Vex.QoMod." + module tag (40 characters at most).
class AndroidSystemLogPrinter : public ITimingLogPrinter {
public:
    int Print(int level, const char *levelText, const char *tag, const char *format, va_list args) override;
    int Print(int level, const std::string &levelText, const std::string &tag, const std::string &format,
              va_list args) override;
};

// "%Y-%m-%d %H:%M:%S.mmm " in local time.
std::string LocalTimeStamp();

// P whose line prefix is a local time stamp.
template <typename P>
class TimingLogPrinter : public P {
public:
    using P::P;
    std::string LinePrefix() override { return LocalTimeStamp(); }
};

extern const char *const kLogTagPrefix;  // "Vex.QoMod."
constexpr size_t kMaxAndroidTagLength = 40;
constexpr size_t kInitialFormatBufferSize = 1024;

} // namespace Vex
