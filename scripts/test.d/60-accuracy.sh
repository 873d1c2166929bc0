#!/usr/bin/env bash
# The detector's acceptance figures on moving-camera scenes (the tests
# labelled "accuracy", built by the release step): every object found in at
# least 90 % of the frames with its velocity, no box on the background in at
# least 90 %. The figures are printed whatever the outcome; a scene below them
# fails the run.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh.inc"
if [ ! -d "$top/build/release" ]; then
  echo "60-accuracy: no release build (run the 10-release step first)"
  exit 0
fi
ctest --test-dir "$top/build/release" -L accuracy --output-on-failure >"$top/build/release/accuracy.log" 2>&1
status=$?
grep -E "frames, object" "$top/build/release/accuracy.log" | sed 's/^.*\] //'
if [ $status -eq 0 ]; then
  echo "accuracy: acceptance figures reached"
else
  echo "accuracy: acceptance figures NOT reached (log build/release/accuracy.log)"
fi
exit $status
