#!/usr/bin/env bash
# Installs what building, running and testing the client need on Debian 12.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
pkgs=(
  build-essential cmake pkg-config git curl ca-certificates python3
  libgtk-3-dev libwebkit2gtk-4.1-dev libdbusmenu-glib-dev libnotify-dev libgdk-pixbuf-2.0-dev
  libcurl4-openssl-dev libcpp-httplib-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
  libsodium-dev uuid-dev libxtst-dev libsqlite3-dev libidn2-dev googletest libgtest-dev libgmock-dev
  xvfb xauth dbus dbus-x11 dunst minisign ccache iproute2 util-linux desktop-file-utils
  # dunstctl, which the notification tests read the daemon's history with,
  # speaks to it through busctl.
  systemd
)
# With --windows: what the Windows cross build and its tests under wine need
# (scripts/windows-test.sh).
if [ "${1:-}" = "--windows" ]; then
  pkgs+=(mingw-w64 g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine wine64 nsis dpkg-dev autoconf automake libtool tcl)
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js and npm for the S3-compatible test peer; a machine may already have
# a Node.js build that brings its own npm.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  # A new machine often runs its own upgrades at first: wait for the package
  # lock (up to ten minutes) rather than give up at once.
  lock=(-o DPkg::Lock::Timeout=600)
  if ! $SUDO apt-get "${lock[@]}" update -qq || ! $SUDO apt-get "${lock[@]}" install -y -qq --no-install-recommends "${missing[@]}"; then
    echo "deps: installing ${missing[*]} failed (is another program still holding the package lock after ten minutes?)" >&2
    exit 1
  fi
fi
# The S3-compatible storage peer of the tests and the demo.
here="$(cd "$(dirname "$0")/.." && pwd)"
if [ ! -x "$here/tools/node_modules/.bin/s3rver" ]; then
  (cd "$here/tools" && npm install --no-audit --no-fund --no-progress --loglevel=error >/dev/null)
fi
