#!/usr/bin/env bash
# Installs what building and testing Corvane needs and is not there yet:
# Debian packages through apt-get (with sudo when not root) and the front
# end's npm packages (exactly as package-lock.json pins them).
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config
  nlohmann-json3-dev libsimdjson-dev libglib2.0-dev libgtest-dev libssl-dev libsqlite3-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev libbrotli-dev
  xvfb xauth dbus dbus-x11
  librsvg2-bin desktop-file-utils appstream dpkg-dev
  hyperfine fd-find time clang-format
  xfsprogs  # mkfs.xfs, for the tests of blocks shared between copies
  clang-19 libclang-rt-19-dev
  nodejs npm
)

missing=()
for p in "${packages[@]}"; do
  # A package counts as there when dpkg has it installed, or, for node and
  # npm, when the commands exist (they may come from outside Debian).
  case "$p" in
    nodejs) command -v node >/dev/null && continue ;;
    npm) command -v npm >/dev/null && continue ;;
  esac
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "Installing Debian packages: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ -f ui/package-lock.json ]; then
  # npm ci only when the installed tree is older than the lock file.
  if [ ! -d ui/node_modules ] || [ ui/package-lock.json -nt ui/node_modules/.package-lock.json ]; then
    (cd ui && npm ci --no-audit --no-fund)
  fi
fi
