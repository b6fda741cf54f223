#!/usr/bin/env bash
# Installs the Debian 12 packages that one use of this tree needs. Safe to run again: packages
# already present are kept.
#
#   scripts/setup.sh run      build and run the program (scripts/run.sh)
#   scripts/setup.sh package  the above, and the tools that build the Debian package
#   scripts/setup.sh test     all of the above, and every test suite's peers (the default)
set -euo pipefail
use=${1:-test}

# Building and running the program.
run_packages=(
  cmake ninja-build g++ pkg-config
  libboost1.81-dev libcurl4-openssl-dev libssl-dev libgtk-3-dev libglib2.0-dev
  ffmpeg ca-certificates
)

# Building the Debian package (scripts/package.sh and the package suite).
package_packages=(
  dpkg-dev file
)

# The test suites: their frameworks and the real peers the program is tested against.
test_packages=(
  googletest libgtest-dev
  # RTSP camera, HTTP camera
  python3 python3-gi gir1.2-gstreamer-1.0 gir1.2-gst-rtsp-server-1.0
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-ugly
  apache2 apache2-utils
  # RTSP cameras of other kinds: H.265 (x265enc)
  gstreamer1.0-plugins-bad
  # browsers
  chromium firefox-esr fonts-noto-cjk
  # X11 tray host
  xvfb trayer xdotool x11-utils imagemagick
  at-spi2-core gir1.2-atspi-2.0 dbus-daemon
  # StatusNotifierItem watcher and D-Bus clients
  haskell-status-notifier-item-utils libglib2.0-bin libdbusmenu-tools
  # StatusNotifierItem hosts that draw: waybar in a headless sway session, XFCE's panel on Xvfb
  sway waybar grim xfce4-panel
  # the desktops most users have, as tray hosts: GNOME Shell with the AppIndicator extension
  # (headless), KDE Plasma and MATE's panel (on Xvfb); icons rendered from their SVG
  gnome-shell gnome-shell-extension-appindicator dconf-cli plasma-desktop plasma-workspace kwin-x11
  mate-panel librsvg2-bin
  # package checks
  lintian desktop-file-utils man-db
  # fuzzing and sanitizers
  clang libclang-rt-14-dev
  # tools the suites run
  procps curl iproute2 util-linux
)

case $use in
  run) packages=("${run_packages[@]}") ;;
  package) packages=("${run_packages[@]}" "${package_packages[@]}") ;;
  test) packages=("${run_packages[@]}" "${package_packages[@]}" "${test_packages[@]}") ;;
  *)
    echo "usage: $0 [run|package|test]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update
  "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi

# npm is not part of every Node.js install; the browser tests and the page's lint need it.
if [ "$use" = test ] && ! command -v npm >/dev/null 2>&1; then
  echo "npm is required for the browser tests" >&2
  exit 1
fi
