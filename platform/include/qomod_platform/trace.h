#pragma once

// System trace. The host writer emits Chrome trace-event JSON ("ph":"B"/"E"
// events with pid, tid and microsecond timestamps, one JSON array) to the file
// named by QOMOD_TRACE_FILE, default "qomod_trace.json" in the working
// directory. The camera tag always counts as enabled on the host.

#include <stdint.h>

#define ATRACE_TAG_CAMERA (1ULL << 10)

#ifdef __cplusplus
#include <atomic>
extern std::atomic<bool> atrace_is_ready;
extern std::atomic<uint64_t> atrace_enabled_tags;
extern "C" {
#endif

void atrace_setup(void);
void atrace_begin_body(const char *name);
void atrace_end_body(void);

#ifdef __cplusplus
}
#endif
