/*
 * Formats one log message into a single line of text and writes it to the file named by
 * QOMOD_LOG_FILE, or to standard error when that is unset, empty or cannot be opened. The line is
 * built before the sink lock is taken, so threads wait for each other only during output. The file
 * is opened and closed for each message, so a changed path applies from the next one.
 */
#include "qomod_platform/android_log.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "qomod_platform/fault.h"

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

// Never destroyed: other objects' destructors may still log at process exit.
std::mutex &SinkMutex()
{
    static std::mutex *m = new std::mutex;
    return *m;
}

// write() may take only part of the data or be interrupted by a signal, so this loops until
// nothing is left. On false, part of the data may already be out.
bool WriteAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

extern "C" int __android_log_vprint(int prio, const char *tag, const char *fmt, va_list ap)
{
    if (QOMOD_FAULT("__android_log_vprint")) {
        return -EIO;
    }
    if (fmt == nullptr) {
        return -EINVAL;
    }
    va_list copy;
    va_copy(copy, ap);
    // This pass only measures, and uses up the copy so that ap is intact for the second pass. With
    // "n=%d" and 42, len is 4, text gets 5 bytes to hold the terminating null, and the caller gets
    // 4, which leaves out the prefix.
    int len = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (len < 0) {
        return -EINVAL;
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
    line.append(text.data(), static_cast<size_t>(len));
    line += '\n';

    // The whole line goes out in one write() on an O_APPEND descriptor, under
    // a lock: lines of two threads (or two processes sharing the file) never mix.
    std::lock_guard<std::mutex> lock(SinkMutex());
    const char *path = std::getenv("QOMOD_LOG_FILE");
    if (path != nullptr && *path != '\0') {
        int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            bool ok = WriteAll(fd, line.data(), line.size());
            ::close(fd);
            // A failed write is reported, not repeated on standard error.
            return ok ? len : -EIO;
        }
    }
    return WriteAll(STDERR_FILENO, line.data(), line.size()) ? len : -EIO;
}
