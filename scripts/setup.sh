#!/usr/bin/env bash
# Installs everything the build, the program and the test suites need on a
# Debian 12 machine. Safe to run again: packages already present are kept.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ pkg-config
  libboost1.81-dev libcurl4-openssl-dev libssl-dev libgtk-3-dev
  googletest libgtest-dev
  # runtime
  ffmpeg ca-certificates
  # test peers: RTSP camera, HTTP camera, browser, desktop
  python3 python3-gi gir1.2-gstreamer-1.0 gir1.2-gst-rtsp-server-1.0
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-ugly
  apache2 apache2-utils
  chromium firefox-esr fonts-noto-cjk
  xvfb trayer xdotool x11-utils imagemagick
  # fuzzing and sanitizers
  clang libclang-rt-14-dev
  procps curl iproute2 util-linux
  at-spi2-core gir1.2-atspi-2.0 dbus-daemon
)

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

# npm is not part of every Node.js install; the browser tests need it.
if ! command -v npm >/dev/null 2>&1; then
  echo "npm is required for the browser tests" >&2
  exit 1
fi
