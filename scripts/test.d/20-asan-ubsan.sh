#!/usr/bin/env bash
# The whole suite under AddressSanitizer + UndefinedBehaviorSanitizer.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh.inc"
qomod_configure_build build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQOMOD_SANITIZE=address,undefined \
  -DQOMOD_BUILD_TOOLS=ON
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
bash "$top/scripts/fetch-testdata.sh" "$top/build/asan/testdata" || true
qomod_ctest build/asan
