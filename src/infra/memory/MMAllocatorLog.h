#pragma once

// Logging shared by the allocator sources. The allocators' verbose (debug)
// lines sit behind memoryTraceEnable of the property record, which no
// property feeds: they stay off in every build.

#include "config/Properties.h"
#include "infra/log/Log.h"

#undef LOG_TAG
#define LOG_TAG "MMAllocator"

#define MM_LOGD(fmt, ...)                                       \
    do {                                                        \
        if (::Vex::GetDebugProperties().memoryTraceEnable) {    \
            QLOGD(fmt, ##__VA_ARGS__);                          \
        }                                                       \
    } while (0)

namespace Vex {
inline const char *PrintableName(const char *name) { return name != nullptr ? name : "(null)"; }
} // namespace Vex
