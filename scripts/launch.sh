#!/usr/bin/env bash
# Starts the program built in BUILD (scripts/run.sh builds it, then comes here).
#
#   scripts/launch.sh BUILD            the simulated modem, with a demonstration
#   scripts/launch.sh BUILD --empty    the simulated modem, nothing prepared
#   scripts/launch.sh BUILD --real     a real radio modem, nothing prepared
#
# Other arguments go to the program. With the simulated modem the program
# keeps its data in the "simulated" subfolder of its data folder. When that
# subfolder has no settings yet (and without --empty), this script first
# writes the settings an operator would otherwise make by hand: a
# demonstration club and its PIN, the simulated port and its modem network,
# communication on, and uploads to a stand-in of the cloud's upload endpoint
# on 127.0.0.1 (demo/); and, as an operator's first step of the day, it has
# the program sync the timers' clocks before their first poll
# (TALVEN_SIMULATE_SYNC_AT_START=1, this start only). Whenever the simulated
# settings upload to such a loopback address, the stand-in runs on its port
# while the program runs. Beyond that variable the program knows nothing of
# this: it only reads its settings.
#
# While a copy of the program runs on the simulated folder, nothing is
# prepared and no stand-in started: the new start only brings that copy's
# window to the front.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD="${1:?usage: launch.sh BUILD [--real | --empty] [program arguments]}"
shift
mode=demo
args=()
for a in "$@"; do
  case "$a" in
    --real) mode=real ;;
    --empty) mode=empty ;;
    *) args+=("$a") ;;
  esac
done
APP="$BUILD/app/talven-app"
STAND_IN="$BUILD/demo/talven-upload-stand-in"

if [ "$mode" = real ]; then
  unset TALVEN_SIMULATE
  exec "$APP" "${args[@]+"${args[@]}"}"
fi
export TALVEN_SIMULATE=1

# The demonstration club (a made-up identifier), as the stand-in knows it.
DEMO_CLUB=3f6c2a9e-8b41-4d7a-9e05-b2c7d1a4f860
DEMO_NAME="Talven Demo Club"
DEMO_PIN=24680
# Below the system's range of ephemeral ports, so that it stays free from
# one start to the next; any free port when it is taken.
DEMO_PORT=8764
SIM_NETWORK=7 # the simulated modem's network number

# The program's data folder, found as the program finds it.
data_home="${XDG_DATA_HOME:-}"
if [[ "$data_home" != /* ]]; then
  home="${HOME:-}"
  [[ "$home" == /* ]] || home="$(getent passwd "$(id -u)" | cut -d: -f6)"
  data_home="$home/.local/share"
fi
SIM_DIR="$data_home/net.talven.app/simulated"
SETTINGS="$SIM_DIR/talven_config.json"
# The running copy's lock (see app/gtk/single_instance.h); flock(1) is only
# tried on a lock file that is there, so that it never makes one.
LOCK="$SIM_DIR/net.talven.app.lock"

if [ -f "$LOCK" ] && ! flock -n "$LOCK" true 2>/dev/null; then
  exec "$APP" "${args[@]+"${args[@]}"}"
fi

stand_in_pid=""
stand_in_url=""
# Starts the stand-in on port $1 and waits for the address it prints once
# it listens; fails when it cannot listen there. With $2 "quiet" it says
# nothing itself. The stand-in either prints its address or ends at once,
# so the wait has no bound of its own: on a machine busy with other work
# its start may take many seconds.
start_stand_in() {
  local out
  exec {out}< <(
    [ "${2:-}" != quiet ] || exec 2>/dev/null
    exec "$STAND_IN" --port "$1" --club "$DEMO_CLUB" --name "$DEMO_NAME" --pin "$DEMO_PIN"
  )
  stand_in_pid=$!
  if ! read -r stand_in_url <&"$out"; then
    stand_in_url=""
  fi
  exec {out}<&-
  if [ -z "$stand_in_url" ]; then
    stop_stand_in
    return 1
  fi
}
stop_stand_in() {
  if [ -n "$stand_in_pid" ]; then
    kill -TERM "$stand_in_pid" 2>/dev/null || true
    wait "$stand_in_pid" 2>/dev/null || true
    stand_in_pid=""
  fi
}
trap stop_stand_in EXIT

if [ "$mode" = demo ] && [ ! -e "$SETTINGS" ]; then
  if ! start_stand_in "$DEMO_PORT" quiet && ! start_stand_in 0; then
    echo "Couldn't start the upload stand-in ($STAND_IN); nothing prepared." >&2
    exit 1
  fi
  # The program's folders are the user's alone, as the program makes them.
  mkdir -p "$data_home"
  mkdir -p -m 700 "$data_home/net.talven.app" "$SIM_DIR"
  # The settings file as the program writes it: compact, its 13 keys in order.
  printf '{"maxDevices":null,"selectedPortPath":"sim","manualPort":null,"apiUrl":"%s","clubUUID":"%s","clubName":"%s","devicePin":"%s","installId":null,"alwaysOnTop":false,"lastClockSync":null,"modemNetwork":%d,"wasRunning":true,"theme":null}' \
    "$stand_in_url" "$DEMO_CLUB" "$DEMO_NAME" "$DEMO_PIN" "$SIM_NETWORK" >"$SETTINGS.tmp"
  mv "$SETTINGS.tmp" "$SETTINGS"
  export TALVEN_SIMULATE_SYNC_AT_START=1
  echo "Prepared a demonstration in $SIM_DIR: club \"$DEMO_NAME\" (PIN $DEMO_PIN), port sim, modem network $SIM_NETWORK, communication on, the clocks synced at start, uploads to a stand-in at $stand_in_url; to start from an empty folder instead, close the window, remove that folder and run: bash scripts/run.sh --empty"
elif [ -f "$SETTINGS" ]; then
  # Settings kept from an earlier start: the stand-in serves them again
  # while they upload to it.
  if [[ "$(cat "$SETTINGS")" =~ \"apiUrl\":\"http://127\.0\.0\.1:([0-9]+)/*\" ]]; then
    port="${BASH_REMATCH[1]}"
    start_stand_in "$port" ||
      echo "The upload stand-in couldn't listen on 127.0.0.1:$port; times wait for upload until it runs." >&2
  fi
fi

# The program runs as a child, so that the stand-in stops when it ends; a
# signal to stop reaches it as it would without this script.
"$APP" "${args[@]+"${args[@]}"}" &
app_pid=$!
trap 'kill -TERM "$app_pid" 2>/dev/null || true' TERM INT HUP
while :; do
  status=0
  wait "$app_pid" || status=$?
  kill -0 "$app_pid" 2>/dev/null || break
done
exit "$status"
