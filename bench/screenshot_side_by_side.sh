#!/usr/bin/env bash
# The screenshot benchmark of two builds in one run, taking turns, so that both see the same load:
# typically an earlier commit's build (the old image step) and this tree's.
#
#   bench/screenshot_side_by_side.sh OLD_BUILD_DIR [NEW_BUILD_DIR [RUNS]]
#
# Each build's build/bench/bench_screenshot runs RUNS times (default 3) against its own X server
# of 1920x1080 (every benchmark) and of 3840x2160 (the two that capture), the builds alternating.
# The load average goes before each run.
set -euo pipefail
cd "$(dirname "$0")/.."
if (($# < 1)); then
  echo "usage: $0 OLD_BUILD_DIR [NEW_BUILD_DIR [RUNS]]" >&2
  exit 2
fi
old=$1
new=${2:-build}
runs=${3:-3}
for dir in "$old" "$new"; do
  if [[ ! -x "$dir/bench/bench_screenshot" ]]; then
    echo "$0: $dir/bench/bench_screenshot is missing; build it first" >&2
    exit 1
  fi
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tq-screenshot-bench.XXXXXX")
xvfb=
cleanup() {
  if [[ -n "$xvfb" ]]; then kill "$xvfb" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

# A server that picks its own display number cannot collide with one starting at the same moment.
# -noreset: otherwise the server starts over each time its last client leaves, which here is
# between any two benchmarks, and drops the next benchmark's connection if it arrives meanwhile
# ("no display available to capture" from a running server).
start_display() {
  : >"$scratch/display"
  Xvfb -displayfd 3 -screen 0 "$1x24" -nolisten tcp -noreset 3>"$scratch/display" >/dev/null 2>&1 &
  xvfb=$!
  for _ in $(seq 200); do
    [[ -s "$scratch/display" ]] && break
    sleep 0.05
  done
  [[ -s "$scratch/display" ]] || { echo "$0: Xvfb did not start" >&2; exit 1; }
  export DISPLAY=":$(head -n1 "$scratch/display")"
}

stop_display() {
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
  xvfb=
}

for screen in 1920x1080 3840x2160; do
  filter=.
  [[ "$screen" == 3840x2160 ]] && filter=Capture
  start_display "$screen"
  for run in $(seq "$runs"); do
    for side in old new; do
      dir=$old
      [[ "$side" == new ]] && dir=$new
      echo "== $side ($dir), screen $screen, run $run; $(uptime)"
      "$dir/bench/bench_screenshot" --benchmark_filter="$filter" --benchmark_min_time=1 2>/dev/null
    done
  done
  stop_display
done
