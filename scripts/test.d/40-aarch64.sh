#!/usr/bin/env bash
# The library, the host platform, the tools and every test cross-built for
# aarch64 and run under qemu-aarch64 (the toolchain file sets the ctest
# launcher). On aarch64 the NEON variants are the ones selected.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh.inc"

qomod_configure_build build/aarch64 \
  -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchains/aarch64-linux-gnu.cmake" \
  -DCMAKE_BUILD_TYPE=Release \
  -DQOMOD_BUILD_TESTS=ON -DQOMOD_BUILD_BENCH=OFF -DQOMOD_BUILD_TOOLS="${QOMOD_AARCH64_TOOLS:-ON}"

# Tests that start the tools as programs of their own (shell scripts, or
# system() from a test binary) cannot run aarch64 tools: qemu-user runs the
# test itself, but an exec of another aarch64 program fails with "Exec format
# error" unless the kernel has a binfmt handler for it, which CI does not set
# up. Those tests run in the x86-64 steps.
exec_tests='^(config_crypt_tool_tests|tools_.*|fault_sweep_tests)$'
# Under emulation a frame costs ten times more: the soak runs are shortened
# (the fault sweep checks architecture-independent paths and runs natively).
export QOMOD_SOAK_FRAMES=${QOMOD_SOAK_FRAMES:-200} QOMOD_SOAK_THREAD_FRAMES=${QOMOD_SOAK_THREAD_FRAMES:-40}

# --timeout is the limit of a test that sets none of its own.
qomod_ctest build/aarch64 --timeout "${QOMOD_AARCH64_TIMEOUT:-600}" -E "$exec_tests"
