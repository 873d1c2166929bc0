#!/usr/bin/env bash
# ThreadSanitizer build; runs the tests labelled "threads" (worker pool, DSP
# tasks, stages with worker threads).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh.inc"
qomod_configure_build build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQOMOD_SANITIZE=thread \
  -DQOMOD_BUILD_TOOLS=OFF
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
export QOMOD_SOAK_FRAMES=${QOMOD_SOAK_FRAMES:-300} QOMOD_SOAK_THREAD_FRAMES=${QOMOD_SOAK_THREAD_FRAMES:-100}
qomod_ctest build/tsan -L threads
