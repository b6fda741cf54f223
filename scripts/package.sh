#!/usr/bin/env bash
# Builds the Debian package of the program into build/ and prints the path of the .deb it wrote.
# Install it with: sudo apt install ./build/pellucam_<version>_<arch>.deb
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh >&2
out=$(cd build && cpack -G DEB 2>&1) || { echo "$out" >&2; exit 1; }
deb=$(sed -nE 's/^CPack: - package: (.*\.deb) generated\.$/\1/p' <<<"$out" | tail -1)
[ -n "$deb" ] || { echo "$out" >&2; exit 1; }
echo "$deb"
