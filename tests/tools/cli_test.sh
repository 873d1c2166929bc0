#!/usr/bin/env bash
# The command-line tools end to end: options, errors and exit codes, and the
# main path synth -> run -> eval -> report. Usage: cli_test.sh BIN_DIR CASE
set -u
bin=$1
case_name=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fails=0

check() {  # check <description> <expected status> <command...>
  local what=$1 want=$2
  shift 2
  "$@" >"$work/out.txt" 2>"$work/err.txt"
  local got=$?
  if [ "$got" -ne "$want" ]; then
    echo "FAIL: $what: exit $got, expected $want"
    sed 's/^/  | /' "$work/err.txt" | head -5
    fails=$((fails + 1))
  else
    echo "ok: $what"
  fi
}

expect_grep() {  # expect_grep <description> <pattern> <file>
  if grep -q -- "$2" "$3"; then echo "ok: $1"; else echo "FAIL: $1 ('$2' not in $3)"; fails=$((fails + 1)); fi
}

synth_clip() {
  "$bin/qomod-synth" --preset "$1" --frames "$2" -o "$work/$1.y4m" --gt "$work/$1_gt.csv" >/dev/null
}

case "$case_name" in
  synth_eval)
    check "synth --help" 0 "$bin/qomod-synth" --help
    check "synth without output" 2 "$bin/qomod-synth"
    check "synth unknown option" 2 "$bin/qomod-synth" --bogus -o "$work/x.y4m"
    check "synth unknown preset" 2 "$bin/qomod-synth" --preset nope -o "$work/x.y4m"
    check "synth bad frame count" 2 "$bin/qomod-synth" --frames 1 -o "$work/x.y4m"
    check "synth unwritable output" 1 "$bin/qomod-synth" --frames 3 -o "$work/missing/dir/x.y4m"
    check "synth pan" 0 "$bin/qomod-synth" --preset pan --frames 12 -o "$work/pan.y4m" --gt "$work/pan_gt.csv"
    size=$(stat -c %s "$work/pan.y4m")
    header=$(head -c 64 "$work/pan.y4m" | head -n 1)
    [ "$header" = "YUV4MPEG2 W640 H480 F30:1 Ip A1:1 C420jpeg" ] && echo "ok: y4m header" || { echo "FAIL: header '$header'"; fails=$((fails+1)); }
    [ "$size" -eq $(( ${#header} + 1 + 12 * (6 + 640 * 480 * 3 / 2) )) ] && echo "ok: y4m size" || { echo "FAIL: y4m size $size"; fails=$((fails+1)); }
    check "eval truth against itself" 0 "$bin/qomod-eval" --gt "$work/pan_gt.csv" "$work/pan_gt.csv" --json "$work/self.json"
    expect_grep "perfect self score" '"f1": 1.0000' "$work/self.json"
    check "eval missing truth" 1 "$bin/qomod-eval" --gt "$work/none.csv" "$work/pan_gt.csv"
    printf '1,1,2,3\n' >"$work/bad.csv"
    check "eval malformed truth" 1 "$bin/qomod-eval" --gt "$work/bad.csv" "$work/pan_gt.csv"
    printf '{"frame": 1, "objects": [\n' >"$work/bad.jsonl"
    check "eval malformed detections" 1 "$bin/qomod-eval" --gt "$work/pan_gt.csv" "$work/bad.jsonl"
    check "eval without arguments" 2 "$bin/qomod-eval"
    ;;
  run)
    synth_clip pan 20
    check "run --help" 0 "$bin/qomod-run" --help
    expect_grep "help states the coordinate mapping" "centre-cropped" "$work/out.txt"
    check "run without input" 2 "$bin/qomod-run"
    check "run unknown option" 2 "$bin/qomod-run" --bogus "$work/pan.y4m"
    check "run bad --max-frames" 2 "$bin/qomod-run" --max-frames -3 "$work/pan.y4m"
    check "run bad --size" 2 "$bin/qomod-run" --size 12 "$work/pan.y4m"
    check "run missing input" 3 "$bin/qomod-run" -q "$work/none.y4m"
    printf 'not a video' >"$work/garbage.bin"
    check "run unreadable input" 3 "$bin/qomod-run" -q "$work/garbage.bin"
    check "run with a missing configuration" 4 "$bin/qomod-run" -q --config "$work/none.xml" "$work/pan.y4m"
    check "run pan" 0 "$bin/qomod-run" -q "$work/pan.y4m" --json "$work/pan.jsonl" --mot "$work/pan_det.csv" \
      --out "$work/pan_out.y4m" --stats "$work/pan_stats.json"
    expect_grep "summary line" "frames 20, frames with a result" "$work/out.txt"
    expect_grep "latency line" "latency: median" "$work/out.txt"
    lines=$(wc -l <"$work/pan.jsonl")
    [ "$lines" -eq 20 ] && echo "ok: one JSON line per frame" || { echo "FAIL: $lines JSON lines"; fails=$((fails+1)); }
    expect_grep "JSON frame numbering" '^{"frame": 19, "valid": ' "$work/pan.jsonl"
    check "eval of the run" 0 "$bin/qomod-eval" --gt "$work/pan_gt.csv" "$work/pan.jsonl"
    check "eval of the MOT output" 0 "$bin/qomod-eval" --gt "$work/pan_gt.csv" "$work/pan_det.csv"
    check "annotated video reads back" 0 "$bin/qomod-run" -q --max-frames 2 "$work/pan_out.y4m"
    check "start and max-frames" 0 "$bin/qomod-run" -q --start 5 --max-frames 4 "$work/pan.y4m" --json "$work/part.jsonl"
    first=$(head -c 12 "$work/part.jsonl")
    [ "$first" = '{"frame": 5,' ] && [ "$(wc -l <"$work/part.jsonl")" -eq 4 ] && echo "ok: --start/--max-frames" || { echo "FAIL: --start/--max-frames"; fails=$((fails+1)); }
    check "idle camera state" 0 "$bin/qomod-run" -q --camera-state 0 --max-frames 3 "$work/pan.y4m" --json "$work/idle.jsonl"
    expect_grep "idle frames carry no result" '"valid": 0' "$work/idle.jsonl"
    # Raw NV12 of another size: 320x240 frames are scaled up to 640x480.
    "$bin/qomod-run" -q --max-frames 1 "$work/pan.y4m" >/dev/null
    tail -c $((640 * 480 * 3 / 2)) "$work/pan.y4m" >"$work/one.nv12"
    check "raw NV12 input" 0 "$bin/qomod-run" -q --size 640x480 "$work/one.nv12" --json "$work/raw.jsonl"
    check "mp4 output through FFmpeg" 0 "$bin/qomod-run" -q --max-frames 6 "$work/pan.y4m" --out "$work/pan.mp4"
    check "the mp4 decodes" 0 "$bin/qomod-run" -q "$work/pan.mp4" --json "$work/mp4.jsonl"
    [ "$(wc -l <"$work/mp4.jsonl")" -eq 6 ] && echo "ok: mp4 frame count" || { echo "FAIL: mp4 has $(wc -l <"$work/mp4.jsonl") frames"; fails=$((fails+1)); }
    clip=${QOMOD_TEST_DATA_DIR:-}/vtest.avi
    if [ -f "$clip" ]; then
      check "real clip through FFmpeg" 0 "$bin/qomod-run" -q --max-frames 30 "$clip" --json "$work/real.jsonl"
      [ "$(wc -l <"$work/real.jsonl")" -eq 30 ] && echo "ok: real clip frames" || { echo "FAIL: real clip frames"; fails=$((fails+1)); }
    else
      echo "note: no real clip at $clip (scripts/fetch-testdata.sh fetches it); that case was not run"
    fi
    ;;
  report)
    synth_clip static 12
    printf '' >"$work/empty.jsonl"
    i=0
    while [ $i -lt 12 ]; do
      printf '{"frame": %d, "valid": 1, "objects": [{"xmin": 100, "ymin": 100, "xmax": 160, "ymax": 150, "vx": 2, "vy": 0, "norm": 2}]}\n' $i >>"$work/det.jsonl"
      i=$((i + 1))
    done
    printf '{"config": "%s", "latency_us": {"median": 3000, "p95": 4000, "max": 5000}, "per_frame": [[1, 3000], [2, 3500]], "stage_us": {"__ModRegis__": 1000, "ModOf_Process": 800, "__ModProcess__": 1200}}\n' "$work/cfg.xml" >"$work/stats.json"
    printf '<Config><MinBoxBorder minBoxBorder="4"/></Config>\n' >"$work/cfg.xml"
    check "report" 0 "$bin/qomod-report" --video "$work/static.y4m" --json "$work/det.jsonl" --stats "$work/stats.json" \
      --gt "$work/static_gt.csv" -o "$work/report.html"
    expect_grep "frames embedded" "data:image/png;base64," "$work/report.html"
    expect_grep "scores table" "Scores against" "$work/report.html"
    expect_grep "stage shares" "motion extraction" "$work/report.html"
    expect_grep "configuration shown" "MinBoxBorder" "$work/report.html"
    check "report without required options" 2 "$bin/qomod-report" -o "$work/r.html"
    check "report with malformed stats" 1 "$bin/qomod-report" --video "$work/static.y4m" --json "$work/det.jsonl" \
      --stats "$work/cfg.xml" -o "$work/r.html"
    browser=$(command -v chromium || command -v chromium-browser || true)
    if [ -z "$browser" ]; then
      echo "chromium not installed: the rendering check is skipped"
      [ $fails -eq 0 ] && exit 77
    else
      flags=(--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking
             --disable-component-update --disable-sync --user-data-dir="$work/profile"
             --window-size=1100,1600 --screenshot="$work/shot.png")
      [ "$(id -u)" -eq 0 ] && flags+=(--no-sandbox)
      timeout 120 "$browser" "${flags[@]}" "file://$work/report.html" >"$work/chromium.log" 2>&1
      if [ -s "$work/shot.png" ] && [ "$(head -c 8 "$work/shot.png" | od -An -tx1 | tr -d ' \n')" = "89504e470d0a1a0a" ]; then
        # A blank page compresses to almost nothing; the rendered strip does not.
        [ "$(stat -c %s "$work/shot.png")" -gt 50000 ] && echo "ok: rendered in headless chromium" || { echo "FAIL: the screenshot looks blank"; fails=$((fails+1)); }
        [ -n "${QOMOD_REPORT_SHOT:-}" ] && cp "$work/shot.png" "$QOMOD_REPORT_SHOT"
      else
        echo "FAIL: headless chromium gave no screenshot"; sed 's/^/  | /' "$work/chromium.log" | tail -5; fails=$((fails+1))
      fi
    fi
    ;;
  *) echo "unknown case $case_name"; exit 2 ;;
esac
echo "$case_name: $fails failure(s)"
[ $fails -eq 0 ]
