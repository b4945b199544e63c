#!/usr/bin/env bash
# The late start on a busy machine: bench/radio_race_bench's LateStart beside
# stress-ng with CPU hogs at 4x the cores (the program at the same priority
# as the hogs, the timer network above them), then once more with the timer
# network at the program's priority to show the rig's own share.
#
#   bench/radio_race_busy.sh [build/rel]
set -euo pipefail
build="${1:-build/rel}"
bench="$build/bench/radio_race_bench"
[ -x "$bench" ] || { echo "build $bench and soak_timer_network first" >&2; exit 2; }
command -v stress-ng >/dev/null || { echo "stress-ng is missing (scripts/install-deps.sh --test)" >&2; exit 2; }
hogs=$(( $(nproc) * 4 ))

run() {
  # Bounded: the hogs end with the run or after 5 minutes at the latest.
  stress-ng --cpu "$hogs" --timeout 300s --quiet &
  local hogs_pid=$!
  sleep 5
  "$bench" --benchmark_filter=LateStart || true
  kill "$hogs_pid" 2>/dev/null || true
  wait "$hogs_pid" 2>/dev/null || true
}

echo "== timers above the program, $hogs CPU hogs"
run
echo "== timers at the program's priority, $hogs CPU hogs"
RADIO_RACE_SAME_PRIORITY=1 run
