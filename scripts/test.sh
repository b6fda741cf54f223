#!/usr/bin/env bash
# Sets up a Debian 12 machine, builds, and runs every test suite through ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
cd build
ctest --output-on-failure --timeout 600 -j2 "$@"
