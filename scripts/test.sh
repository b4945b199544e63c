#!/usr/bin/env bash
# The one test command: installs dependencies, configures, builds with
# AddressSanitizer and UndefinedBehaviorSanitizer, runs every test, then a
# short fuzz run. Benchmarks are built (so they keep compiling) but not run.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --test

JOBS="$(nproc)"
BUILD=build/test
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTALVEN_SANITIZE=ON -DTALVEN_BENCH=ON >/dev/null
cmake --build "$BUILD" -j "$JOBS"

export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS"

# The README's commands in order on a fresh clone, with a home of its own.
scripts/check-readme.sh

# The Debian package: a Release build of the program alone, then lintian,
# desktop-file-validate and the package's contents.
scripts/check-deb.sh

# The page in headless Chromium against the fake core; each test file runs its
# own browser, so only a few at a time.
# A test that hangs fails after ten minutes instead of holding up the run. The
# bound also holds for each file as a whole, which on a machine busy with
# builds can take several minutes.
node --test --test-concurrency=2 --test-timeout=600000 --test-force-exit tests/ui/

if [ -x scripts/fuzz.sh ]; then
  scripts/fuzz.sh
fi
