#include "qomod_platform/trace.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

std::atomic<bool> atrace_is_ready{false};
std::atomic<uint64_t> atrace_enabled_tags{0};

namespace {

struct TraceFile {
    std::mutex mutex;
    FILE *file = nullptr;
    bool first = true;

    ~TraceFile()
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (file != nullptr) {
            std::fputs("\n]\n", file);
            std::fclose(file);
            file = nullptr;
        }
    }
};

TraceFile &Trace()
{
    static TraceFile trace;
    return trace;
}

long long NowMicros()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

std::string JsonEscape(const char *s)
{
    std::string out;
    for (; s != nullptr && *s != '\0'; ++s) {
        unsigned char c = static_cast<unsigned char>(*s);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof(buf), "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

void WriteEvent(const char *phase, const char *name)
{
    TraceFile &t = Trace();
    std::lock_guard<std::mutex> lock(t.mutex);
    if (t.file == nullptr) {
        return;
    }
    std::fprintf(t.file, "%s{\"name\":\"%s\",\"cat\":\"camera\",\"ph\":\"%s\",\"pid\":%d,\"tid\":%ld,\"ts\":%lld}",
                 t.first ? "\n" : ",\n", JsonEscape(name).c_str(), phase, static_cast<int>(getpid()),
                 static_cast<long>(syscall(SYS_gettid)), NowMicros());
    t.first = false;
    std::fflush(t.file);
}

} // namespace

extern "C" void atrace_setup(void)
{
    TraceFile &t = Trace();
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        if (t.file == nullptr) {
            const char *path = std::getenv("QOMOD_TRACE_FILE");
            t.file = std::fopen(path != nullptr && *path != '\0' ? path : "qomod_trace.json", "w");
            if (t.file != nullptr) {
                std::fputs("[", t.file);
                t.first = true;
            }
        }
    }
    atrace_enabled_tags.store(ATRACE_TAG_CAMERA);
    atrace_is_ready.store(true);
}

extern "C" void atrace_begin_body(const char *name) { WriteEvent("B", name); }

extern "C" void atrace_end_body(void) { WriteEvent("E", ""); }
