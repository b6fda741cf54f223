#!/usr/bin/env bash
# Configures and builds into build/ (Release-like). PELLUCAM_TESTS=OFF leaves the test suites out.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELLUCAM_TESTS="${PELLUCAM_TESTS:-ON}" >/dev/null
cmake --build build
