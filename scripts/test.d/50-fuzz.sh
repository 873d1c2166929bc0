#!/usr/bin/env bash
# Short libFuzzer runs of every fuzz target (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer), each from its seed corpus in fuzz/corpus.
# QOMOD_FUZZ_SECONDS sets the time per target (default 40); docs/fuzzing.md
# describes the long runs.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh.inc"

if ! command -v clang++ >/dev/null; then
  echo "50-fuzz: clang++ not found (see .ci/packages/fuzz.txt)" >&2
  exit 1
fi

dir=build/fuzz
CC=clang CXX=clang++ cmake -S "$top" -B "$top/$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQOMOD_BUILD_FUZZ=ON -DQOMOD_SANITIZE=address,undefined \
  -DQOMOD_BUILD_TESTS=OFF -DQOMOD_BUILD_TOOLS=ON -DQOMOD_BUILD_BENCH=OFF
cmake --build "$top/$dir" -j "$jobs" --target qomod_fuzzers

seconds=${QOMOD_FUZZ_SECONDS:-40}
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}
work=$top/$dir/fuzz-work
artifacts=$top/$dir/artifacts
mkdir -p "$artifacts"
# The targets write a file per input: in memory when /dev/shm is there (twice
# the executions), removed at the end either way.
scratch_root=$top/$dir
[ -d /dev/shm ] && [ -w /dev/shm ] && scratch_root=/dev/shm
TMPDIR=$(mktemp -d "$scratch_root/qomod-fuzz.XXXXXX")
export TMPDIR
trap 'rm -rf "$TMPDIR"' EXIT

failed=0
ran=0
for bin in "$top/$dir"/bin/fuzz_*; do
  [ -x "$bin" ] || continue
  name=${bin##*/fuzz_}
  seeds=$top/fuzz/corpus/$name
  if [ ! -d "$seeds" ]; then
    echo "50-fuzz: $name has no seed corpus in fuzz/corpus/$name" >&2
    failed=$((failed + 1))
    continue
  fi
  # New inputs go to a scratch corpus; the seeds in the repository stay as they are.
  rm -rf "${work:?}/$name"
  mkdir -p "$work/$name"
  log=$top/$dir/fuzz_$name.log
  ran=$((ran + 1))
  if "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
      -print_final_stats=1 -artifact_prefix="$artifacts/$name-" "$work/$name" "$seeds" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    echo "fuzz $name: ${runs:-?} runs in $seconds s, no finding"
  else
    failed=$((failed + 1))
    echo "fuzz $name: FINDING (log $log, inputs in $artifacts)"
    grep -E 'ERROR|SUMMARY|fuzzer:|Test unit written' "$log" | head -20
  fi
done

if [ $ran -eq 0 ]; then
  echo "50-fuzz: no fuzz target was built" >&2
  exit 1
fi
echo "fuzz: $((ran - failed)) passed, $failed failed"
[ $failed -eq 0 ]
