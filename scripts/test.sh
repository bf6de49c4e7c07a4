#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test:
# unit tests under AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/),
# the unit tests that start threads and the load harness under ThreadSanitizer (build-tsan/),
# then the integration, end-to-end and gateway tests against the plain library
# (build/, warnings as errors). A skipped test counts as a failure.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=${OSTRELDA_CI_JOBS:-$(nproc)}
export CMAKE_BUILD_PARALLEL_LEVEL=$jobs
export OSTRELDA_FAIL_ON_SKIP=1

# Each stage prints the CPU seconds it used (every process it waited for, in
# user and kernel time) and its wall time, so the cost of CI on a smaller
# machine can be read from any run.
stage_ticks() { awk '{print $16 + $17}' /proc/$$/stat; }
stage_begin() {
  stage_name=$1
  stage_t0=$(stage_ticks)
  stage_w0=$(date +%s.%N)
}
stage_end() {
  local t1 w1
  t1=$(stage_ticks)
  w1=$(date +%s.%N)
  awk -v n="$stage_name" -v c="$(( t1 - stage_t0 ))" -v hz="$(getconf CLK_TCK)" -v w0="$stage_w0" -v w1="$w1" \
    'BEGIN { printf "stage %-28s %8.1f CPU-s %8.1f s wall\n", n, c / hz, w1 - w0 }' | tee -a "${OSTRELDA_CI_TIMES:-/dev/null}"
}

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

# Runs each program of the unit tests with the label once, whole, $jobs at a
# time. Under the sanitizers a process per test (as ctest runs them) costs more
# CPU than most tests themselves: starting and ending a sanitized program takes
# about half a CPU second, a whole program run about a twentieth of the sum.
# A failed or skipped test fails the stage, with the program's output shown.
run_unit_programs() {
  local programs
  programs=$(ctest --show-only=json-v1 -L "$1" | /usr/bin/python3 -c '
import json, sys
seen = []
for t in json.load(sys.stdin)["tests"]:
    if t["command"][0] not in seen:
        seen.append(t["command"][0])
print("\n".join(seen))')
  [ -n "$programs" ] || { echo "no unit test programs labelled $1" >&2; return 1; }
  printf '%s\n' "$programs" | xargs -P "$jobs" -I{} sh -c '
    log=$(mktemp)
    if (cd "$(dirname "$1")" && timeout 1800 "$1" --gtest_brief=1) >"$log" 2>&1 &&
       ! grep -q "^\[  SKIPPED \]" "$log"; then
      echo "passed: $1 ($(grep -o "[0-9]* tests\? from" "$log" | head -1 | cut -d" " -f1) tests)"
      rm -f "$log"
    else
      cat "$log"
      echo "FAILED (or a test was skipped): $1"
      rm -f "$log"
      exit 1
    fi' _ {}
}

stage_begin "asan build"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOSTRELDA_SANITIZE=ON >/dev/null
# Only what runs here: the unit tests and the load harness.
cmake --build build-asan -j "$jobs" --target unit_tests
stage_end
stage_begin "asan unit tests"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_unit_programs unit)
stage_end
# The load harness (64 connections) and a sample of fault-matrix cells under
# AddressSanitizer with LeakSanitizer, through the exported functions.
stage_begin "asan load"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
   run_ctest -L load --output-on-failure --timeout 900)
stage_end

# The unit tests whose units start threads (contexts and their deadline timer,
# the start-up gate, the pool and cursor).
stage_begin "tsan build"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOSTRELDA_TSAN=ON >/dev/null
cmake --build build-tsan -j "$jobs" --target base_test framework_test load_harness
stage_end
stage_begin "tsan unit tests"
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1 \
   run_ctest -L unit -R '^(ContextTest|StartupGate|FrameworkTest)[.]' --output-on-failure -j "$jobs" --timeout 300)
stage_end
# The load harness under ThreadSanitizer.
stage_begin "tsan load"
(cd build-tsan && TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/../tests/load/tsan.supp" \
   run_ctest -R '^load_64_connections$' --output-on-failure --timeout 900)
stage_end

stage_begin "werror build"
scripts/build.sh -DOSTRELDA_BENCH=ON -DOSTRELDA_WERROR=ON
stage_end
# The fuzz targets' instrumented build (clang), used by the fuzz tests below.
stage_begin "fuzz build"
FUZZ_BUILD="$PWD/build/fuzz-build" FUZZ_JOBS="$jobs" tests/fuzz/run_fuzz.sh build
stage_end
# The end-to-end suites run in parts (tests/e2e/CMakeLists.txt) that mostly
# wait on the gateway, and the fuzz runs are bounded in time, so twice as many
# tests as cores run side by side.
stage_begin "integration and e2e"
(cd build && run_ctest -LE unit --output-on-failure -j "$(( jobs * 2 ))" --timeout 600)
stage_end
