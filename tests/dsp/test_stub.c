/* A stand-in DSP client library for the task framework tests. */
#include <stdint.h>
#include <time.h>

#define EXPORT __attribute__((visibility("default")))

static int gInFlight;
static int gMaxInFlight;
static int gCalls;

EXPORT int NyxTest_Add(int32_t a, int32_t b, int32_t *sum)
{
    __atomic_add_fetch(&gCalls, 1, __ATOMIC_SEQ_CST);
    if (sum == 0) {
        return 22;
    }
    *sum = a + b;
    return 0;
}

/* Returns its argument, so a failing DSP result can be passed through. */
EXPORT int NyxTest_Echo(uint64_t handle)
{
    __atomic_add_fetch(&gCalls, 1, __ATOMIC_SEQ_CST);
    return (int)handle;
}

/* Holds the call for a few milliseconds and records how many were in flight. */
EXPORT int NyxTest_Hold(int32_t millis)
{
    int now = __atomic_add_fetch(&gInFlight, 1, __ATOMIC_SEQ_CST);
    int seen = __atomic_load_n(&gMaxInFlight, __ATOMIC_SEQ_CST);
    while (now > seen && !__atomic_compare_exchange_n(&gMaxInFlight, &seen, now, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
    }
    struct timespec ts = {0, (long)millis * 1000000L};
    nanosleep(&ts, 0);
    __atomic_sub_fetch(&gInFlight, 1, __ATOMIC_SEQ_CST);
    return 0;
}

EXPORT int NyxTest_MaxInFlight(void)
{
    return __atomic_load_n(&gMaxInFlight, __ATOMIC_SEQ_CST);
}

EXPORT int NyxTest_Calls(void)
{
    return __atomic_load_n(&gCalls, __ATOMIC_SEQ_CST);
}

EXPORT void NyxTest_ResetCounters(void)
{
    __atomic_store_n(&gInFlight, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&gMaxInFlight, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&gCalls, 0, __ATOMIC_SEQ_CST);
}
