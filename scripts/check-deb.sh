#!/usr/bin/env bash
# Builds the Debian package (scripts/build-deb.sh) and checks it: the files
# it must hold, lintian without errors, the desktop entry as installed
# passes desktop-file-validate, and the scalable icon is the finished one.
set -euo pipefail
cd "$(dirname "$0")/.."

deb="$(bash scripts/build-deb.sh)"
contents="$(dpkg-deb --contents "$deb")"
for f in ./usr/bin/talven-app ./usr/lib/talven-app/talven-app-install-update \
         ./usr/share/applications/talven-app.desktop \
         ./usr/share/polkit-1/actions/net.talven.app.install-update.policy \
         ./usr/share/icons/hicolor/scalable/apps/talven-app.svg \
         ./usr/share/icons/hicolor/16x16/apps/talven-app.png ./usr/share/icons/hicolor/256x256/apps/talven-app.png; do
  grep -q " $f\$" <<<"$contents" || { echo "check-deb: $deb lacks $f" >&2; exit 1; }
done
dpkg-deb --info "$deb" postrm | grep -q 'rm -rf /var/lib/talven-app' || {
  echo "check-deb: a purge would leave /var/lib/talven-app" >&2; exit 1; }
dpkg-deb --field "$deb" Recommends | grep -qw pkexec || { echo "check-deb: pkexec is not recommended" >&2; exit 1; }

lintian --fail-on error "$deb"

tree="$(mktemp -d)"
trap 'rm -rf "$tree"' EXIT
dpkg-deb -x "$deb" "$tree"
desktop-file-validate "$tree/usr/share/applications/talven-app.desktop"
# Every install of an update asks for the administrator's password again.
policy="$tree/usr/share/polkit-1/actions/net.talven.app.install-update.policy"
for kind in any inactive active; do
  grep -q "<allow_$kind>auth_admin</allow_$kind>" "$policy" || {
    echo "check-deb: the helper's polkit action does not ask for the password every time ($kind)" >&2; exit 1; }
done
# The template's marker is gone once the glyph is drawn into it.
if grep -q "GLYPH" "$tree/usr/share/icons/hicolor/scalable/apps/talven-app.svg"; then
  echo "check-deb: the scalable icon is the unfinished template" >&2
  exit 1
fi
echo "check-deb: $deb is fine"
