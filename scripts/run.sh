#!/usr/bin/env bash
# Sets up a Debian 12 machine with what the program needs (no test peers), builds the program
# alone, and runs it on port 7788.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh run
PELLUCAM_TESTS=OFF scripts/build.sh
exec build/pellucam
