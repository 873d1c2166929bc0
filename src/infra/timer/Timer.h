#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Vex {

enum TimerUnit : int32_t { TIMER_S = 0, TIMER_MS = 1, TIMER_US = 2, TIMER_NS = 3 };

// A scoped step timer. With "vendor.camera.vex.mod.time.enable" off it reads
// no clock and prints nothing. Its lines go under the tag "<owner>.Timer".
class Timer {
public:
    explicit Timer(const std::string &tag, int32_t unit = TIMER_US, bool deferred = false);
    ~Timer();

    void Start(const std::string &label);
    void Stop();

    Timer(const Timer &) = delete;
    Timer &operator=(const Timer &) = delete;

private:
    struct Record {
        std::string label;
        int64_t value;
    };

    std::string mName;
    std::string mLabel;
    int64_t mStart = 0;
    int64_t mStop = 0;
    std::vector<Record> mRecords;
    int32_t mUnit;
    bool mDeferred;
};

// A trace section with the camera tag, written only when
// "vendor.camera.vex.mod.systrace.enable" is on. The property is read once at
// the open; the section closes when the object leaves its scope (or at Close).
class ScopedTrace {
public:
    explicit ScopedTrace(const char *label);
    ~ScopedTrace() { Close(); }
    void Close();

    ScopedTrace(const ScopedTrace &) = delete;
    ScopedTrace &operator=(const ScopedTrace &) = delete;

private:
    bool mOpen;
};

bool TraceBegin(const char *label);  // returns whether the section was opened
void TraceEnd(bool opened);

// Test support: the clock the timers read (steady clock, nanoseconds).
// Returns the previous clock; nullptr restores the steady clock.
using TimerClock = int64_t (*)();
TimerClock SetTimerClock(TimerClock clock);

} // namespace Vex
