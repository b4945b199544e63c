#!/usr/bin/env bash
# Installs the Debian packages (bookworm) that this project needs. Idempotent
# and quiet when everything is present; works as root or through sudo.
#
#   scripts/install-deps.sh          what building and running the program need
#   scripts/install-deps.sh --test   that, and what the test command needs on
#                                    top, with the page tests' node packages
set -euo pipefail

# Building and running: scripts/run.sh.
RUN_PACKAGES=(
  build-essential g++ cmake ninja-build pkg-config
  libfmt-dev nlohmann-json3-dev libhowardhinnant-date-dev tzdata
  libcurl4-openssl-dev libcpp-httplib-dev libsodium-dev libicu-dev libzip-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev xdg-utils
  librsvg2-bin icoutils icnsutils
)

# Testing, on top: scripts/test.sh (GoogleTest, the benchmarks, clang for the
# fuzzers, the window under Xvfb, the page in Chromium, signed packages).
TEST_PACKAGES=(
  libgtest-dev libgmock-dev libbenchmark-dev python3
  clang libclang-rt-14-dev
  xvfb openbox webkit2gtk-driver xdotool wmctrl x11-utils xclip imagemagick curl
  # The window on a Wayland compositor: weston's headless back end and its
  # screenshooter.
  weston
  chromium nodejs npm
  minisign
  # The login's tests on a loopback without IPv6, in a network namespace.
  iproute2
  # The radio benchmark on a busy machine (bench/radio_race_busy.sh).
  stress-ng
  # The Debian package's checks (scripts/check-deb.sh); making the package
  # needs nothing more than the build (cmake's cpack, dpkg-dev).
  lintian desktop-file-utils
)

testing=0
case "${1:-}" in
  --test) testing=1 ;;
  "") ;;
  *) echo "usage: install-deps.sh [--test]" >&2; exit 2 ;;
esac
PACKAGES=("${RUN_PACKAGES[@]}")
[ "$testing" -eq 0 ] || PACKAGES+=("${TEST_PACKAGES[@]}")

# One dpkg-query for the whole list keeps the everything-present case fast.
installed="$(dpkg-query -W -f='${Package} ${Status}\n' "${PACKAGES[@]}" 2>/dev/null | awk '/ install ok installed$/ {print $1}' || true)"
missing=()
for p in "${PACKAGES[@]}"; do
  if ! grep -qxF "$p" <<<"$installed"; then
    missing+=("$p")
  fi
done

# nodejs/npm may come from outside Debian on some machines: accept working binaries.
filtered=()
for p in "${missing[@]}"; do
  case "$p" in
    nodejs) command -v node >/dev/null 2>&1 || filtered+=("$p") ;;
    npm) command -v npm >/dev/null 2>&1 || filtered+=("$p") ;;
    python3) command -v python3 >/dev/null 2>&1 || filtered+=("$p") ;;
    *) filtered+=("$p") ;;
  esac
done
missing=("${filtered[@]+"${filtered[@]}"}")

# The page tests' node packages, pinned by package-lock.json; npm writes its
# own copy of the lock into node_modules, so an older copy means a stale tree.
install_node_packages() {
  local root
  root="$(cd "$(dirname "$0")/.." && pwd)"
  if [ ! -f "$root/node_modules/.package-lock.json" ] ||
     [ "$root/package-lock.json" -nt "$root/node_modules/.package-lock.json" ]; then
    (cd "$root" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  fi
}

if [ "${#missing[@]}" -eq 0 ]; then
  [ "$testing" -eq 0 ] || install_node_packages
  exit 0
fi

SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "Missing packages (${missing[*]}); run this script as root or install sudo." >&2
    exit 1
  fi
  SUDO=(sudo)
fi

echo "Installing${SUDO[*]:+ through sudo}: ${missing[*]}"
# sudo drops the environment, so the frontend setting goes through env.
"${SUDO[@]+"${SUDO[@]}"}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${SUDO[@]+"${SUDO[@]}"}" env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

[ "$testing" -eq 0 ] || install_node_packages
