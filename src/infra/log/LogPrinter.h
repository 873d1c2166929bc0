#pragma once

#include <cstdarg>
#include <string>

namespace Vex {

class ILogPrinter {
public:
    virtual ~ILogPrinter() = default;
    // Returns 0 on success, a negative errno-style value on failure.
    virtual int Print(int level, const char *levelText, const char *tag, const char *format, va_list args) = 0;
    virtual int Print(int level, const std::string &levelText, const std::string &tag, const std::string &format,
                      va_list args) = 0;
};

class ITimingLogPrinter : public ILogPrinter {
public:
    // Text put in front of each line; empty unless a decorator supplies one.
    virtual std::string LinePrefix() { return std::string(); }
};

// Writes to the phone log under "Vex.QoMod." + module tag (40 characters at most).
class AndroidSystemLogPrinter : public ITimingLogPrinter {
public:
    int Print(int level, const char *levelText, const char *tag, const char *format, va_list args) override;
    int Print(int level, const std::string &levelText, const std::string &tag, const std::string &format,
              va_list args) override;
};

// P whose line prefix is a local time stamp, "%Y-%m-%d %H:%M:%S.mmm ".
template <typename P>
class TimingLogPrinter : public P {
public:
    using P::P;
    std::string LinePrefix() override;
};

std::string LocalTimeStamp();

template <typename P>
std::string TimingLogPrinter<P>::LinePrefix()
{
    return LocalTimeStamp();
}

extern const char *const kLogTagPrefix;  // "Vex.QoMod."
constexpr size_t kMaxAndroidTagLength = 40;

} // namespace Vex
