#!/usr/bin/env bash
# The whole suite under AddressSanitizer + UndefinedBehaviorSanitizer.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh.inc"
qomod_configure_build build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQOMOD_SANITIZE=address,undefined \
  -DQOMOD_BUILD_TOOLS=ON
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The soak runs at full length belong to the release step.
export QOMOD_SOAK_FRAMES=${QOMOD_SOAK_FRAMES:-600} QOMOD_SOAK_THREAD_FRAMES=${QOMOD_SOAK_THREAD_FRAMES:-150}
bash "$top/scripts/fetch-testdata.sh" "$top/build/asan/testdata" || true
qomod_ctest build/asan
