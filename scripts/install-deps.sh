#!/usr/bin/env bash
# Installs every package this project needs on Debian bookworm. Idempotent and
# quiet when everything is present; works as root or through sudo.
set -euo pipefail

PACKAGES=(
  build-essential g++ cmake ninja-build pkg-config git
  clang libclang-rt-14-dev clang-tidy
  libgtest-dev libgmock-dev libbenchmark-dev
  libfmt-dev nlohmann-json3-dev libhowardhinnant-date-dev tzdata
  libcurl4-openssl-dev libcpp-httplib-dev libsodium-dev libicu-dev libudev-dev libzip-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libglib2.0-dev-bin
  xvfb xauth xdotool wmctrl x11-utils xclip imagemagick openbox webkit2gtk-driver minisign chromium
  librsvg2-bin icoutils icnsutils
  nodejs npm python3
  # Test only: the Debian package's checks (scripts/check-deb.sh). Making the
  # package needs nothing more than the build (cmake's cpack, dpkg-dev).
  lintian desktop-file-utils
)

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
  install_node_packages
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

echo "Installing: ${missing[*]}"
# sudo drops the environment, so the frontend setting goes through env.
"${SUDO[@]+"${SUDO[@]}"}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${SUDO[@]+"${SUDO[@]}"}" env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

install_node_packages
