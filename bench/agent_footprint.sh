#!/usr/bin/env bash
# The agent's footprint while tracking: CPU as a share of one core and resident memory, averaged
# over a window of N minutes (default 10), with all five collectors running.
#
#   cmake -S . -B build -G Ninja -DTQ_WERROR=ON && ninja -C build tolvenar-agentd agent_footprint
#   bench/agent_footprint.sh [minutes]
#
# It runs inside scripts/with-test-services (throwaway home, private D-Bus session with an
# unlocked keyring) and starts its own 1920x1080 X server, on which a window owned by this script
# is announced as the active one and the pointer moves every few seconds: a user at work, so the
# active-window collector has something to report and the idle watchdog does not pause tracking.
# build/bench/agent_footprint then seeds a signed-in user, starts the built agent, starts tracking
# and samples /proc. Set TQ_BUILD_DIR to measure another build folder.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TQ_BUILD_DIR:-build}
driver=$build/bench/agent_footprint

if [[ "${1:-}" != --inside ]]; then
  minutes=${1:-10}
  if [[ ! -x "$driver" ]]; then
    echo "agent_footprint.sh: $driver is missing; build it first (ninja -C $build agent_footprint)" >&2
    exit 1
  fi
  exec scripts/with-test-services "$0" --inside "$minutes"
fi
minutes=$2

# The server writes its display number once it accepts connections; a number it picks itself
# cannot be taken by another server starting at the same moment.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tq-footprint.XXXXXX")
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$scratch/display" >/dev/null 2>&1 &
xvfb=$!
mover=
cleanup() {
  if [[ -n "$mover" ]]; then kill "$mover" 2>/dev/null || true; fi
  kill "$xvfb" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
for _ in $(seq 200); do
  [[ -s "$scratch/display" ]] && break
  sleep 0.05
done
[[ -s "$scratch/display" ]] || { echo "agent_footprint.sh: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$scratch/display")"

# Without a window manager nobody names the active window: announce the root window as this
# script's, titled like a document being edited.
root=$(xwininfo -root | awk '/Window id:/ {print $4}')
xprop -root -f _NET_WM_PID 32c -set _NET_WM_PID $$
xprop -root -f _NET_WM_NAME 8u -set _NET_WM_NAME "Quarterly report - Editor"
xprop -root -f _NET_ACTIVE_WINDOW 32x -set _NET_ACTIVE_WINDOW "$root"

# Pointer input every 5 s through XTEST, which the server counts as user activity.
(
  i=0
  while true; do
    i=$(((i + 1) % 20))
    xdotool mousemove $((400 + i * 30)) $((300 + i * 15))
    sleep 5
  done
) &
mover=$!

"$driver" --minutes "$minutes"
