#!/usr/bin/env bash
# The test suite under ThreadSanitizer: builds into build/tsan, runs every
# CTest test (the GoogleTest binaries and the real window) with the
# toolkit libraries' suppressions (scripts/tsan.supp), and fails on any
# report that is left. Not part of scripts/test.sh: it takes longer.
#
#   bash scripts/tsan.sh            one run
#   TSAN_RUNS=3 bash scripts/tsan.sh  three runs in a row
#
# Reports go to build/tsan/reports-{run}/, one file per process that had
# one (the program under test ends with _Exit, so its reports show only
# there).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=build/tsan
JOBS="$(nproc)"
RUNS="${TSAN_RUNS:-1}"
# Left to the ordinary test command: the first day's suite, whose window
# stops answering WebDriver under ThreadSanitizer (JavaScriptCore's heap),
# and the kill-during-save test, whose forked writer is too slow under it
# for the kills to land inside a write.
SKIP="${TSAN_SKIP:-first_day_ui|SaveDirtyInterrupted\.KillDuringFlushLeavesOldOrNewFileWhole}"

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTALVEN_TSAN=ON -DTALVEN_BENCH=OFF >/dev/null
cmake --build "$BUILD" -j "$JOBS"

REPORTS="$PWD/$BUILD/reports"
export TSAN_OPTIONS="suppressions=$PWD/scripts/tsan.supp log_path=$REPORTS/tsan halt_on_error=0 second_deadlock_stack=1"
# Every run goes to its end; the script fails at the end if any run had a
# report or a failed test (each run's reports are kept in reports-{run}).
failed=0
for run in $(seq 1 "$RUNS"); do
  rm -rf "$REPORTS" "$REPORTS-$run"
  mkdir -p "$REPORTS"
  started=$(date +%s)
  status=0
  ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" -E "^(${SKIP})\$" || status=$?
  found=$(cat "$REPORTS"/tsan.* 2>/dev/null | grep -c "WARNING: ThreadSanitizer" || true)
  echo "ThreadSanitizer run $run of $RUNS: $found unsuppressed reports, tests $( [ $status -eq 0 ] && echo passed || echo FAILED ), $(( $(date +%s) - started )) s"
  if [ "$found" -ne 0 ]; then
    grep -l "WARNING: ThreadSanitizer" "$REPORTS"/tsan.* | head -3 | xargs -r head -60
    failed=1
  fi
  [ $status -eq 0 ] || failed=1
  mv "$REPORTS" "$REPORTS-$run"
done
exit "$failed"
