#!/usr/bin/env bash
# Sets up a Debian 12 machine, builds, and runs the program on port 7788.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
exec build/pellucam
