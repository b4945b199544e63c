#!/bin/sh
# Runs a test program on a loopback with 127.0.0.1 but no ::1, as on a
# system without IPv6: in a network namespace of its own (inside a user
# namespace when not root). Exits 77, skipped, where none can be made.
set -u
ns="unshare -n"
[ "$(id -u)" = 0 ] || ns="unshare -rn"
if ! command -v ip >/dev/null || ! $ns true 2>/dev/null; then
  echo "no network namespace can be made here"
  exit 77
fi
exec $ns sh -c '
  ip link set lo up || exit 1
  # A kernel without IPv6 has no such switch, and no ::1 to begin with.
  f=/proc/sys/net/ipv6/conf/lo/disable_ipv6
  if [ -e "$f" ]; then echo 1 > "$f" || exit 1; fi
  exec "$@"' sh "$@"
