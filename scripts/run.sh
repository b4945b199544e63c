#!/usr/bin/env bash
# Installs what the program needs, builds it and starts its window.
#
#   scripts/run.sh                 the simulated modem (TALVEN_SIMULATE=1)
#   scripts/run.sh --real          a real radio modem on a serial port
#
# With --real the port is chosen in the window (Settings → Port); the user
# needs to be allowed to open it (on Debian: a member of the group
# "dialout", then log in again).
set -euo pipefail
cd "$(dirname "$0")/.."

real=0
args=()
for a in "$@"; do
  case "$a" in
    --real) real=1 ;;
    *) args+=("$a") ;;
  esac
done

scripts/install-deps.sh

BUILD=build/run
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVEN_TESTS=OFF -DTALVEN_BENCH=OFF >/dev/null
cmake --build "$BUILD" -j "$(nproc)" -t talven-app

if [ "$real" -eq 1 ]; then
  unset TALVEN_SIMULATE
else
  export TALVEN_SIMULATE=1
fi
exec "$BUILD/app/talven-app" "${args[@]+"${args[@]}"}"
