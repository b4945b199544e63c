#!/usr/bin/env bash
# The core's dependency check fails, with a clear message, when the folder it
# is given would let it check nothing: missing, unreadable (in part or whole)
# or without source files.
# Usage: core_deps_check_test.sh path/to/check-core-deps.sh
set -u
check="$1"
work="$(mktemp -d)"
trap 'chmod -R u+rwx "$work"; rm -rf "$work"' EXIT
chmod 0755 "$work"
failed=0

# expect_failure NAME EXPECTED-STDERR-PART COMMAND...
expect_failure() {
  local name="$1" expected="$2"
  shift 2
  local out rc
  out="$("$@" 2>&1)"
  rc=$?
  if [ "$rc" -ne 1 ] || [[ "$out" != *"$expected"* ]] || [[ "$out" == *"rule holds"* ]]; then
    echo "FAIL $name: exit $rc, output: $out"
    failed=1
  else
    echo "ok   $name"
  fi
}

expect_failure "missing folder" "$work/gone is not a folder" bash "$check" "$work/gone"

touch "$work/a-file.h"
expect_failure "a file, not a folder" "$work/a-file.h is not a folder" bash "$check" "$work/a-file.h"

mkdir -p "$work/empty/base"
echo "notes" >"$work/empty/base/README"
expect_failure "no source files" "$work/empty holds no source files" bash "$check" "$work/empty"

# Unreadable folders: root reads everything, so as root the check runs as
# nobody; skipped where that cannot be done.
as_user=()
if [ "$(id -u)" = 0 ]; then
  if command -v setpriv >/dev/null && setpriv --reuid=65534 --regid=65534 --clear-groups true 2>/dev/null; then
    as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  else
    echo "skip unreadable folders: cannot run as another user"
    as_user=(skip)
  fi
fi
if [ "${as_user[0]:-}" != skip ]; then
  mkdir -p "$work/shut/base" "$work/part/base" "$work/part/radio"
  echo '#include "base/x.h"' >"$work/shut/base/a.h"
  echo '#pragma once' >"$work/part/base/x.h"
  echo '#include "engine/engine.h"' >"$work/part/radio/r.cpp"
  cp "$check" "$work/check.sh"
  chmod 0755 "$work/check.sh"
  chmod 0 "$work/shut" "$work/part/radio"
  expect_failure "unreadable folder" "$work/shut cannot be read" "${as_user[@]}" bash "$work/check.sh" "$work/shut"
  expect_failure "a subfolder that cannot be read" "$work/part cannot be read in full" \
    "${as_user[@]}" bash "$work/check.sh" "$work/part"
fi

exit "$failed"
