#!/usr/bin/env bash
# The README's commands as a new user runs them, in its order, on a fresh
# clone of this repository (its committed HEAD) with an empty home of its
# own under a private display:
#
#   bash scripts/run.sh                                 (ended once the program is up)
#   cmake --install build/run --prefix ~/.local
#   rm -r ~/.local/share/net.talven.app/simulated; bash scripts/run.sh --empty
#   bash scripts/run.sh --real
#
# Each start must come up and end with 0 on SIGTERM; the install must put
# the program, its menu entry and its icon under ~/.local. Not run here:
# scripts/test.sh (which runs this) and the Debian package's commands
# (scripts/check-deb.sh checks the package). The clone's build goes through
# ccache when it is there, so a later run is quick.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"

work="$(mktemp -d)"
xvfb_pid=""
cleanup() {
  [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "check-readme: $*" >&2
  [ ! -f "$work/out" ] || sed 's/^/  | /' "$work/out" >&2
  exit 1
}

git clone -q --no-hardlinks "$repo" "$work/clone"
home="$work/home"
mkdir -m 700 "$home"

# -noreset: a program that connects while the server resets after the
# last one left would be refused.
Xvfb -displayfd 3 -noreset -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || fail "Xvfb did not start"

# A new user's environment: the home and the display, nothing of this one's.
user_env=(env -i "HOME=$home" "USER=${USER:-user}" "PATH=$PATH" "DISPLAY=:$(cat "$work/display")"
  "LANG=C.UTF-8" "TERM=dumb")
if command -v ccache >/dev/null; then
  user_env+=("CMAKE_C_COMPILER_LAUNCHER=ccache" "CMAKE_CXX_COMPILER_LAUNCHER=ccache"
    "CCACHE_BASEDIR=$work/clone" "CCACHE_NOHASHDIR=1" "CCACHE_DIR=$(ccache -k cache_dir)")
fi
data="$home/.local/share/net.talven.app"

# Runs `bash scripts/run.sh ARGS` until FILE holds TEXT (the program wrote
# its settings), then ends it as a stop signal would and wants exit 0. The
# first start builds the clone, which on a busy machine takes long: it may
# take up to half an hour.
start_and_end() {
  local file="$1" text="$2"
  shift 2
  (cd "$work/clone" && exec "${user_env[@]}" bash scripts/run.sh "$@") >"$work/out" 2>&1 &
  local pid=$! waited=0
  until [ -f "$file" ] && grep -q "$text" "$file"; do
    kill -0 "$pid" 2>/dev/null || fail "bash scripts/run.sh $* ended before the program was up"
    [ "$waited" -lt 3600 ] || { kill -TERM "$pid"; fail "bash scripts/run.sh $*: the program did not come up"; }
    sleep 0.5
    waited=$((waited + 1))
  done
  sleep 2  # the window up and its page loading
  kill -TERM "$pid"
  local status=0
  wait "$pid" || status=$?
  [ "$status" -eq 0 ] || fail "bash scripts/run.sh $* ended with $status"
}

start_and_end "$data/simulated/talven_config.json" '"installId":"'
(cd "$work/clone" && "${user_env[@]}" cmake --install build/run --prefix "$home/.local") >"$work/out" 2>&1 ||
  fail "cmake --install build/run --prefix ~/.local failed"
for f in bin/talven-app share/applications/talven-app.desktop share/icons/hicolor/scalable/apps/talven-app.svg \
  share/icons/hicolor/48x48/apps/talven-app.png; do
  [ -f "$home/.local/$f" ] || fail "cmake --install did not put ~/.local/$f"
done
rm -r "$data/simulated"
start_and_end "$data/simulated/talven_config.json" '"installId":"' --empty
start_and_end "$data/talven_config.json" '"installId":"' --real
echo "check-readme: the README's commands work as written"
