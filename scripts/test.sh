#!/usr/bin/env bash
# Sets up a Debian 12 machine, builds, and runs every test suite through ctest: the normal build,
# the same suites under AddressSanitizer and UndefinedBehaviorSanitizer, and a bounded fuzzing run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh test
npm ci --prefix tests/browser --no-audit --no-fund >/dev/null

passed=0
failed=0
run_suites() {
  local dir=$1
  local log="$dir/ctest.log"
  local status=0
  (cd "$dir" && ctest --output-on-failure --timeout 600 -j2) 2>&1 | tee "$log" || status=1
  local line
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -1 || true)
  if [ -z "$line" ]; then
    failed=$((failed + 1))
    return
  fi
  local total fails
  fails=$(sed -E 's/.*, ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
  total=$(sed -E 's/.*, ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$line")
  passed=$((passed + total - fails))
  failed=$((failed + fails))
  [ "$status" -eq 0 ] || [ "$fails" -gt 0 ] || failed=$((failed + 1))
}

started=$SECONDS
stage() { echo "== $1 ($((SECONDS - started)) s in)"; }

stage build
scripts/build.sh
run_suites build

stage "build under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELLUCAM_SANITIZE=ON >/dev/null
cmake --build build-asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 run_suites build-asan

stage fuzzing
cmake -S fuzz -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build-fuzz
run_suites build-fuzz

echo "all suites: $passed passed, $failed failed ($((SECONDS - started)) s)"
[ "$failed" -eq 0 ]
