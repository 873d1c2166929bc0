/*
 * Times labelled steps and writes system trace sections, each behind its own debug property. Start
 * stores a label and a clock reading; Stop converts the difference and either logs it or keeps it
 * for the destructor to print. A Timer holds one running step and takes no lock, while the clock
 * function is shared by all timers and therefore atomic.
 */
#include "infra/timer/Timer.h"

#include <atomic>
#include <chrono>

#include "config/Properties.h"
#include "infra/log/Log.h"
#include "qomod_platform/trace.h"

namespace Vex {

namespace {

const char *UnitText(int32_t unit)
{
    switch (unit) {
        case TIMER_S: return "s";
        case TIMER_MS: return "ms";
        case TIMER_US: return "us";
        default: return "ns";
    }
}

int64_t SteadyNanos()
{
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

std::atomic<TimerClock> gClock{&SteadyNanos};

int64_t NowNanos() { return gClock.load(std::memory_order_relaxed)(); }

// Division drops the fraction, so 1999 ns becomes 1 us. An unknown unit stays in nanoseconds,
// which matches the "ns" that UnitText prints for it.
int64_t ToUnit(int64_t ns, int32_t unit)
{
    switch (unit) {
        case TIMER_S: return ns / 1000000000LL;
        case TIMER_MS: return ns / 1000000LL;
        case TIMER_US: return ns / 1000LL;
        default: return ns;
    }
}

} // namespace

Timer::Timer(const std::string &tag, int32_t unit, bool deferred)
    : mName(tag + ".Timer"), mUnit(unit), mDeferred(deferred)
{
}

Timer::~Timer()
{
    // The property is read again here, so kept records are printed only if it is still on when the
    // timer ends.
    if (mDeferred && GetDebugProperties().timeEnable) {
        for (const Record &r : mRecords) {
            LogInfo(mName.c_str(), "[Time] %-40s: %lld %s", r.label.c_str(), static_cast<long long>(r.value),
                    UnitText(mUnit));
        }
    }
}

void Timer::Start(const std::string &label)
{
    if (!GetDebugProperties().timeEnable) {
        return;
    }
    // A second Start before Stop overwrites the label and start time of the first.
    mLabel = label;
    mStart = NowNanos();
}

void Timer::Stop()
{
    if (!GetDebugProperties().timeEnable) {
        return;
    }
    mStop = NowNanos();
    int64_t value = ToUnit(mStop - mStart, mUnit);
    if (mDeferred) {
        mRecords.push_back({mLabel, value});
    } else {
        LogInfo(mName.c_str(), "[Time] %-40s: %lld %s", mLabel.c_str(), static_cast<long long>(value),
                UnitText(mUnit));
    }
}

bool TraceBegin(const char *label)
{
    if (!GetDebugProperties().systraceEnable) {
        return false;
    }
    // The enabled tags are filled in by atrace_setup, so it has to run before they are tested.
    if (!atrace_is_ready.load(std::memory_order_acquire)) {
        atrace_setup();
    }
    if ((atrace_enabled_tags.load(std::memory_order_relaxed) & ATRACE_TAG_CAMERA) != 0) {
        atrace_begin_body(label);
    }
    // True means the property was on, even if the camera tag was off and nothing was written;
    // TraceEnd tests the tag itself.
    return true;
}

void TraceEnd(bool opened)
{
    if (!opened) {
        return;
    }
    if (!atrace_is_ready.load(std::memory_order_acquire)) {
        atrace_setup();
    }
    if ((atrace_enabled_tags.load(std::memory_order_relaxed) & ATRACE_TAG_CAMERA) != 0) {
        atrace_end_body();
    }
}

TimerClock SetTimerClock(TimerClock clock)
{
    return gClock.exchange(clock != nullptr ? clock : &SteadyNanos);
}

ScopedTrace::ScopedTrace(const char *label) : mOpen(TraceBegin(label)) {}

void ScopedTrace::Close()
{
    TraceEnd(mOpen);
    // Makes a second Close do nothing. Otherwise the destructor, running after an explicit Close,
    // would end an enclosing section on the same thread.
    mOpen = false;
}

} // namespace Vex
