#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/*_fuzz.cpp) with clang, AddressSanitizer
# and UndefinedBehaviorSanitizer into build/fuzz, then runs each one briefly
# (FUZZ_SECONDS, default 20). Seeds come from fuzz/corpus/<target>/; what a
# run finds stays in build/fuzz/corpus/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_EACH="${FUZZ_SECONDS:-20}"
BUILD=build/fuzz

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DTALVEN_SANITIZE=ON -DTALVEN_FUZZ=ON -DTALVEN_TESTS=OFF -DTALVEN_BENCH=OFF >/dev/null
cmake --build "$BUILD" -j "$(nproc)" >/dev/null

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

status=0
for exe in "$BUILD"/fuzz/*_fuzz; do
  [ -x "$exe" ] || continue
  name="$(basename "$exe")"
  work="$BUILD/corpus/$name"
  mkdir -p "$work"
  seeds=()
  [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
  log="$BUILD/$name.log"
  if "$exe" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 \
       -artifact_prefix="$BUILD/$name-" "$work" "${seeds[@]+"${seeds[@]}"}" >"$log" 2>&1; then
    runs="$(grep -Eo '^#[0-9]+' "$log" | tail -n 1 | tr -d '#')"
    echo "fuzz $name: ok (${runs:-?} runs in ${SECONDS_EACH}s)"
  else
    echo "fuzz $name: FAILED, see $log" >&2
    tail -n 40 "$log" >&2
    status=1
  fi
done
exit "$status"
