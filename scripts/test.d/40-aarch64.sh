#!/usr/bin/env bash
# The library, the host platform, the tools and every test cross-built for
# aarch64 and run under qemu-aarch64 (the toolchain file sets the ctest
# launcher). On aarch64 the NEON variants are the ones selected. Then the same
# clips through the x86-64 and the aarch64 detector must give the same output.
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
exec_tests='^(config_crypt_tool_tests|tools_.*)$'

# Emulation runs the pipeline about 16 times slower than the build machine:
# the soak keeps its checks (no leak, flat memory after the warm-up, no
# per-frame image allocation, threads equal to one thread) over fewer frames.
# The full-length soak runs natively in the release step.
export QOMOD_SOAK_FRAMES=${QOMOD_SOAK_FRAMES:-800}
export QOMOD_SOAK_THREAD_FRAMES=${QOMOD_SOAK_THREAD_FRAMES:-150}

# --timeout is the limit of a test that sets none of its own. A failed test
# fails the step after the comparison below has run too.
ctest_status=0
qomod_ctest build/aarch64 --timeout "${QOMOD_AARCH64_TIMEOUT:-600}" -E "$exec_tests" || ctest_status=$?

# The kernel tests (NEON against the reference) are static binaries run by a
# bare qemu-aarch64. This host has the arm64 loader too, so a dynamic binary
# would start as well: check the link itself, and show what they compared.
for t in utils_tests utils_force_reference_tests; do
  if ! headers=$(readelf -lW "$top/build/aarch64/bin/$t"); then
    echo "40-aarch64: no readable $t"
    ctest_status=1
  elif [[ $headers == *"program interpreter"* ]]; then
    echo "40-aarch64: $t is dynamically linked"
    ctest_status=1
  fi
done
variants=$(grep -h '^kernel variants checked' "$top/build/aarch64/Testing/Temporary/LastTest.log" || true)
echo "40-aarch64: ${variants:-no kernel variant line in the test log}"
case "$variants" in
  *"dispatch selects neon"*) ;;
  *) ctest_status=1 ;;
esac
# The ORB engine's kernel tests name their variants the same way.
for kernels in "lane Jacobi" "descriptor" "matching" "image kernel"; do
  line=$(grep -h "^$kernels variants checked" "$top/build/aarch64/Testing/Temporary/LastTest.log" | head -1 || true)
  echo "40-aarch64: ${line:-no $kernels variant line in the test log}"
  case "$line" in
    *"dispatch selects neon"*) ;;
    *) ctest_status=1 ;;
  esac
done

# Same frames, same boxes: clips rendered on the build machine, detected by the
# x86-64 and by the aarch64 qomod-run, outputs compared byte for byte.
if [ ! -x "$top/build/aarch64/bin/qomod-run" ]; then
  echo "40-aarch64: no aarch64 qomod-run (tools off): cross-architecture comparison skipped"
  exit $ctest_status
fi
native=$top/build/release
if [ ! -x "$native/bin/qomod-run" ] || [ ! -x "$native/bin/qomod-synth" ] || [ ! -e "$native/lib/libMOJDspAlgo_stub.so" ]; then
  cmake -S "$top" -B "$native" -G Ninja -DCMAKE_BUILD_TYPE=Release
  # qomod-run loads the DSP client and service by path: build them too.
  cmake --build "$native" -j "$jobs" --target qomod-run qomod-synth MOJDspAlgo_stub MOJDspAlgo_skel
fi
emulator=(qemu-aarch64 -L /usr/aarch64-linux-gnu
  -E LD_LIBRARY_PATH=/usr/aarch64-linux-gnu/lib:/usr/lib/aarch64-linux-gnu:/lib/aarch64-linux-gnu)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
frames=${QOMOD_AARCH64_CLIP_FRAMES:-24}
same=0
differ=0
for preset in pan shake zoom rotate crowd; do
  "$native/bin/qomod-synth" --preset "$preset" --frames "$frames" --seed 7 -o "$work/$preset.y4m" >/dev/null
  "$native/bin/qomod-run" -q --json "$work/$preset.x86_64.jsonl" "$work/$preset.y4m" >/dev/null
  "${emulator[@]}" "$top/build/aarch64/bin/qomod-run" -q --json "$work/$preset.aarch64.jsonl" "$work/$preset.y4m" >/dev/null
  results=$(grep -c '"valid": 1' "$work/$preset.x86_64.jsonl" || true)
  if [ "${results:-0}" -eq 0 ]; then
    differ=$((differ + 1))
    echo "no frame of $preset gave a result: nothing to compare"
  elif cmp -s "$work/$preset.x86_64.jsonl" "$work/$preset.aarch64.jsonl"; then
    same=$((same + 1))
    echo "same output on x86-64 and aarch64: $preset, $frames frames, $results with a result"
  else
    differ=$((differ + 1))
    echo "DIFFERENT output on x86-64 and aarch64: $preset"
    diff "$work/$preset.x86_64.jsonl" "$work/$preset.aarch64.jsonl" | head -6
  fi
done
echo "clips: $same passed, $differ failed"
[ $differ -eq 0 ] && [ $ctest_status -eq 0 ]
