#!/usr/bin/env bash
# Builds the Debian package and prints the path of the .deb it wrote under build/.
# Install it with: sudo apt install ./build/pellucam_<version>_<arch>.deb
#
# The program is built afresh in build/package with Debian's hardening flags and without the
# test suites; the package's dependencies are computed from the binary (dpkg-shlibdeps).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh package >&2

export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cmake -S . -B build/package -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELLUCAM_TESTS=OFF \
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >&2
cmake --build build/package >&2

out=$(cd build/package && cpack -G DEB -B "$PWD/.." 2>&1) || { echo "$out" >&2; exit 1; }
deb=$(sed -nE 's/^CPack: - package: (.*\.deb) generated\.$/\1/p' <<<"$out" | tail -1)
[ -n "$deb" ] || { echo "$out" >&2; exit 1; }
echo "$deb"
