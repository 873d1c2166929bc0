#include "qomod_platform/android_log.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace {

char PriorityLetter(int prio)
{
    switch (prio) {
        case ANDROID_LOG_VERBOSE: return 'V';
        case ANDROID_LOG_DEBUG: return 'D';
        case ANDROID_LOG_INFO: return 'I';
        case ANDROID_LOG_WARN: return 'W';
        case ANDROID_LOG_ERROR: return 'E';
        case ANDROID_LOG_FATAL: return 'F';
        default: return '?';
    }
}

std::mutex &SinkMutex()
{
    static std::mutex m;
    return m;
}

} // namespace

extern "C" int __android_log_vprint(int prio, const char *tag, const char *fmt, va_list ap)
{
    if (fmt == nullptr) {
        return -1;
    }
    va_list copy;
    va_copy(copy, ap);
    int len = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (len < 0) {
        return -1;
    }
    std::vector<char> text(static_cast<size_t>(len) + 1);
    std::vsnprintf(text.data(), text.size(), fmt, ap);

    std::string line;
    line.reserve(text.size() + 64);
    line += PriorityLetter(prio);
    line += '/';
    line += tag != nullptr ? tag : "";
    line += '(';
    line += std::to_string(getpid());
    line += "): ";
    line += text.data();
    line += '\n';

    // One write per line, under a lock, so lines of two threads never mix.
    std::lock_guard<std::mutex> lock(SinkMutex());
    const char *path = std::getenv("QOMOD_LOG_FILE");
    if (path != nullptr && *path != '\0') {
        FILE *f = std::fopen(path, "a");
        if (f != nullptr) {
            std::fwrite(line.data(), 1, line.size(), f);
            std::fclose(f);
            return len;
        }
    }
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return len;
}
