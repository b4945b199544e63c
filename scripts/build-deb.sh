#!/usr/bin/env bash
# Builds the Debian package of the program in build/deb (a Release build of
# the program and its update helper only) and prints the package's path.
#   bash scripts/build-deb.sh
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=build/deb
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALVEN_TESTS=OFF -DTALVEN_BENCH=OFF >/dev/null
cmake --build "$BUILD" -j "${JOBS:-$(nproc)}" >&2
(cd "$BUILD" && cpack -G DEB >/dev/null)
ls "$BUILD"/talven-app_*.deb
