#!/usr/bin/env bash
# Sets up the machine, builds and runs every test suite: each step in
# scripts/test.d runs in order (release, sanitizers, cross build, fuzzing).
# QOMOD_TEST_STEPS="10 20" limits the run to the steps whose names start so.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$top/scripts/setup.sh"

failed=()
passed=0
for step in "$top"/scripts/test.d/*.sh; do
  name=$(basename "$step" .sh)
  if [ -n "${QOMOD_TEST_STEPS:-}" ]; then
    keep=0
    for p in $QOMOD_TEST_STEPS; do case "$name" in "$p"*) keep=1 ;; esac; done
    [ $keep -eq 1 ] || continue
  fi
  echo "==== $name"
  start=$(date +%s)
  if bash "$step"; then
    passed=$((passed + 1))
    echo "==== $name passed in $(( $(date +%s) - start )) s"
  else
    failed+=("$name")
    echo "==== $name FAILED in $(( $(date +%s) - start )) s"
  fi
done

[ ${#failed[@]} -eq 0 ] || echo "failed steps: ${failed[*]}"
echo "steps: $passed passed, ${#failed[@]} failed"
[ ${#failed[@]} -eq 0 ]
