/*
 * Writes the begin and end events of trace sections as a JSON array to the file named by
 * QOMOD_TRACE_FILE, or to qomod_trace.json. atrace_setup opens the array, each event is appended
 * under the mutex, and an exit handler closes it. Events that arrive before the file is open or
 * after that handler are dropped.
 */
#include "qomod_platform/trace.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "qomod_platform/fault.h"

std::atomic<bool> atrace_is_ready{false};
std::atomic<uint64_t> atrace_enabled_tags{0};

namespace {

struct TraceFile {
    std::mutex mutex;
    FILE *file = nullptr;
    pid_t owner = 0;  // the process that opened the file; a forked child writes nothing
    bool first = true;
    // Stays true after the exit handler, so a late atrace_setup cannot reopen the file with "w"
    // and wipe it.
    bool closed = false;
};

// Never destroyed: sections may still close from other objects' destructors
// at process exit. The array is closed by an exit handler instead.
TraceFile &Trace()
{
    static TraceFile *trace = new TraceFile;
    return *trace;
}

void CloseTraceFile()
{
    TraceFile &t = Trace();
    std::lock_guard<std::mutex> lock(t.mutex);
    // A forked child inherits this handler and the FILE; the owner test keeps it from ending the
    // parent's array.
    if (t.file != nullptr && t.owner == getpid()) {
        std::fputs("\n]\n", t.file);
        std::fclose(t.file);
    }
    t.file = nullptr;
    t.closed = true;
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
    const long long ts = NowMicros();
    const std::string escaped = JsonEscape(name);
    TraceFile &t = Trace();
    std::lock_guard<std::mutex> lock(t.mutex);
    if (t.file == nullptr || t.owner != getpid()) {
        return;
    }
    std::fprintf(t.file, "%s{\"name\":\"%s\",\"cat\":\"camera\",\"ph\":\"%s\",\"pid\":%d,\"tid\":%ld,\"ts\":%lld}",
                 t.first ? "\n" : ",\n", escaped.c_str(), phase, static_cast<int>(t.owner),
                 static_cast<long>(syscall(SYS_gettid)), ts);
    t.first = false;
    // Flushed per event so that a crashed run still leaves every event before it.
    std::fflush(t.file);
}

} // namespace

extern "C" void atrace_setup(void)
{
    if (QOMOD_FAULT("atrace_setup")) {
        return;  // stays not ready, so no section is written
    }
    TraceFile &t = Trace();
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        if (t.file == nullptr && !t.closed) {
            const char *path = std::getenv("QOMOD_TRACE_FILE");
            t.file = std::fopen(path != nullptr && *path != '\0' ? path : "qomod_trace.json", "w");
            if (t.file != nullptr) {
                std::fputs("[", t.file);
                t.first = true;
                t.owner = getpid();
                std::atexit(CloseTraceFile);
            }
        }
    }
    // The tags go first, so a thread that sees atrace_is_ready true through an acquire load sees
    // them too. Both are set even when the file could not be opened; WriteEvent then drops the
    // events.
    atrace_enabled_tags.store(ATRACE_TAG_CAMERA);
    atrace_is_ready.store(true, std::memory_order_release);
}

extern "C" void atrace_begin_body(const char *name)
{
    if (QOMOD_FAULT("atrace_begin_body")) {
        return;
    }
    WriteEvent("B", name);
}

extern "C" void atrace_end_body(void)
{
    if (QOMOD_FAULT("atrace_end_body")) {
        return;
    }
    // In the trace event format an end event closes the latest open section of its thread, so tid
    // does the matching and no name is needed.
    WriteEvent("E", "");
}
