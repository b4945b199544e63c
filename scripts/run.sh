#!/usr/bin/env bash
# Installs what the program needs, builds it and starts its window.
#
#   scripts/run.sh                 the simulated modem (TALVEN_SIMULATE=1); on
#                                  a first start, with a demonstration prepared
#   scripts/run.sh --empty         the simulated modem, nothing prepared
#   scripts/run.sh --real          a real radio modem on a serial port
#
# scripts/launch.sh says what the demonstration prepares. With --real the
# port is chosen in the window (Settings → Port); the user needs to be
# allowed to open it (on Debian: a member of the group "dialout", then log
# in again).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

BUILD=build/run
# Without the Debian package's own files, so that the README's
# `cmake --install build/run --prefix ~/.local` installs what this builds.
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVEN_TESTS=OFF -DTALVEN_BENCH=OFF \
  -DTALVEN_PACKAGE_FILES=OFF >/dev/null
cmake --build "$BUILD" -j "$(nproc)" -t talven-app talven-upload-stand-in

exec scripts/launch.sh "$BUILD" "$@"
