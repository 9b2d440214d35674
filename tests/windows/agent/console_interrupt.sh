#!/usr/bin/env bash
# The agent stops in order on the console interrupt. Wine hands a Ctrl+C (SIGINT to the Wine
# process) to the console control handlers of console programs only, and the agent is a
# windowless one: the test runs a copy of the very program whose header names the console
# subsystem instead, so that the handler the product installs is the one that runs.
# Usage (under scripts/with-wine): console_interrupt.sh <tolvenar-agentd.exe> <tq-agent-ping.exe>
set -euo pipefail
agent=$1 ping=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/tq-agent-console.XXXXXX")
pid=
cleanup() {
  [[ -n "$pid" ]] && kill -KILL "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

cp "$agent" "$work/tolvenar-agentd.exe"
# The PE header's Subsystem field (at the header's offset + 92): 2 is a windowless program, 3 a
# console one.
copy="$work/tolvenar-agentd.exe"
header=$(od -An -tu4 -j 60 -N 4 "$copy" | tr -d ' ')
field=$((header + 92))
[[ $(od -An -tu2 -j "$field" -N 2 "$copy" | tr -d ' ') == 2 ]] || fail "not a windowless program"
printf '\x03\x00' | dd of="$copy" bs=1 seek="$field" conv=notrunc status=none

# Whatever an earlier test left goes: this agent starts as on a fresh machine.
users="$WINEPREFIX/drive_c/users"
rm -rf "$users"/*/AppData/Roaming/tolvenar "$users"/*/AppData/Local/tolvenar

# Job control, so that the background agent does not start with SIGINT ignored.
set -m
wine "$copy" </dev/null >"$work/output" 2>&1 &
pid=$!
set +m
wine "$ping" 60000 || fail "the agent did not answer: $(cat "$work/output")"
kill -INT "$pid"
status=0
wait "$pid" || status=$?
pid=
[[ $status -eq 0 ]] || fail "exit code $status: $(cat "$work/output")"

log=$(cat "$users"/*/AppData/Roaming/tolvenar/orlune/data/logs/tolvenar-agent.*)
received=$(grep -n 'shutdown signal received; stopping gracefully' <<<"$log" | cut -d: -f1)
stopped=$(grep -n '"tolvenar-agentd stopped"' <<<"$log" | cut -d: -f1)
[[ -n "$received" && -n "$stopped" ]] || fail "no orderly stop in the log: $log"
(( received < stopped )) || fail "the stop was logged before the interrupt: $log"
echo "stopped in order on the console interrupt"
