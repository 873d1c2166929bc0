#!/usr/bin/env bash
# The main job, from a fresh clone: install what is missing, build, render a
# moving-camera scene with qomod-synth, detect with qomod-run, score with
# qomod-eval, write the annotated video and the report, and say where they are.
#
#   bash scripts/demo.sh              a rendered scene with ground truth
#   bash scripts/demo.sh --real       the 640x480 sample clip of Debian's opencv-doc
#   bash scripts/demo.sh VIDEO        any video or image sequence FFmpeg reads
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# QOMOD_BUILD_DIR, QOMOD_DEMO_OUT and QOMOD_JOBS override the build directory,
# the output directory and the parallelism.
build=${QOMOD_BUILD_DIR:-$top/build/demo}
out=${QOMOD_DEMO_OUT:-$top/out/demo}
jobs=${QOMOD_JOBS:-$(nproc 2>/dev/null || echo 2)}

bash "$top/scripts/setup.sh"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQOMOD_BUILD_TESTS=OFF >/dev/null
# Everything: the platform libraries the detector loads at run time too.
cmake --build "$build" -j "$jobs"
bin=$build/bin
mkdir -p "$out"

gt=()
case "${1:-}" in
  "")
    input=$out/scene.y4m
    "$bin/qomod-synth" --preset pan --frames 150 -o "$input" --gt "$out/scene_gt.csv"
    gt=(--gt "$out/scene_gt.csv")
    ;;
  --real)
    bash "$top/scripts/fetch-testdata.sh" "$build/testdata"
    input=$build/testdata/vtest.avi
    if [ ! -f "$input" ]; then
      echo "demo: the sample clip could not be fetched; name a video instead: bash scripts/demo.sh VIDEO" >&2
      exit 1
    fi
    ;;
  *)
    input=$1
    ;;
esac

"$bin/qomod-run" "$input" --json "$out/detections.jsonl" --mot "$out/detections.csv" \
  --out "$out/annotated.mp4" --stats "$out/stats.json" --stage-times
if [ ${#gt[@]} -gt 0 ]; then
  "$bin/qomod-eval" "${gt[@]}" "$out/detections.jsonl" --json "$out/scores.json"
fi
"$bin/qomod-report" --video "$input" --json "$out/detections.jsonl" --stats "$out/stats.json" "${gt[@]}" \
  -o "$out/report.html" >/dev/null

echo
echo "demo: results in $out"
echo "  detections      $out/detections.jsonl (and MOT CSV: detections.csv)"
echo "  annotated video $out/annotated.mp4"
echo "  report          $out/report.html"
[ ${#gt[@]} -gt 0 ] && echo "  scores          $out/scores.json"
exit 0
