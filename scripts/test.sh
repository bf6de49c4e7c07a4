#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test:
# unit tests under AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/),
# the unit tests that start threads and the load harness under ThreadSanitizer (build-tsan/),
# then the integration, end-to-end and gateway tests against the plain library
# (build/, warnings as errors). A skipped test counts as a failure.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)
export OSTRELDA_FAIL_ON_SKIP=1

# Runs ctest with the given arguments and fails when any test was skipped.
run_ctest() {
  local log
  log=$(mktemp)
  if ! ctest "$@" 2>&1 | tee "$log"; then
    rm -f "$log"
    return 1
  fi
  if grep -Eq '\(Skipped\)|Not Run' "$log"; then
    echo "a test was skipped; CI counts that as a failure" >&2
    rm -f "$log"
    return 1
  fi
  rm -f "$log"
}

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOSTRELDA_SANITIZE=ON >/dev/null
cmake --build build-asan -j "$jobs"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
   run_ctest -L unit --output-on-failure -j "$jobs" --timeout 300)
# The load harness (64 connections) and a sample of fault-matrix cells under
# AddressSanitizer with LeakSanitizer, through the exported functions.
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
   run_ctest -L load --output-on-failure --timeout 900)

# The unit tests whose units start threads (contexts and their deadline timer,
# the start-up gate, the pool and cursor).
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOSTRELDA_TSAN=ON >/dev/null
cmake --build build-tsan -j "$jobs" --target base_test framework_test load_harness
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1 \
   run_ctest -L unit -R '^(ContextTest|StartupGate|FrameworkTest)[.]' --output-on-failure -j "$jobs" --timeout 300)
# The load harness under ThreadSanitizer.
(cd build-tsan && TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/../tests/load/tsan.supp" \
   run_ctest -R '^load_64_connections$' --output-on-failure --timeout 900)

scripts/build.sh -DOSTRELDA_BENCH=ON -DOSTRELDA_WERROR=ON
(cd build && run_ctest -LE unit --output-on-failure -j "$jobs" --timeout 600)
