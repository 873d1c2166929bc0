#!/usr/bin/env bash
# The library, the host platform and every test cross-built for aarch64 and
# run under qemu-aarch64 (the toolchain file sets the ctest launcher). On
# aarch64 the NEON variants are the ones selected.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh.inc"

qomod_configure_build build/aarch64 \
  -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchains/aarch64-linux-gnu.cmake" \
  -DCMAKE_BUILD_TYPE=Release \
  -DQOMOD_BUILD_TESTS=ON -DQOMOD_BUILD_BENCH=OFF -DQOMOD_BUILD_TOOLS="${QOMOD_AARCH64_TOOLS:-OFF}"

# Under emulation the tests run several times slower: give each the same
# budget scaled up, and let ctest fail a test that outgrows it.
qomod_ctest build/aarch64 --timeout "${QOMOD_AARCH64_TIMEOUT:-600}"
