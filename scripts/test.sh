#!/usr/bin/env bash
# Sets up the machine (scripts/setup.sh --tests), builds everything and runs
# every test, in stages:
#   asan  every unit test program, whole (its integration tests too) and in an
#         order of its own seed, the race tests, the load harness and a sample
#         of fault cells under AddressSanitizer and UndefinedBehaviorSanitizer
#         (build-asan/)
#   tsan  every unit test program whose code starts threads (all but those
#         marked NO_THREADS), whole, the race tests and the load harness under
#         ThreadSanitizer (build-tsan/)
#   then the plain library (build/, optimised, with every unit test program
#   and benchmark built too), the fuzz targets' build, and the integration,
#   end-to-end, gateway and fuzz tests against it.
# The sanitizer builds and the plain build treat warnings as errors; a skipped
# test counts as a failure, and so does a stage whose tests leave a process
# running or a file behind (leaves_nothing: scripts/leaves_nothing.sh).
# A stage that fails does not stop the later ones: the run goes on, prints a
# summary and fails at the end, naming the failed stages.
#
# The sanitizer stages raise the tests' time factor OSTRELDA_TEST_TIME_SCALE
# (3 for AddressSanitizer, 6 for ThreadSanitizer, times the value it has on
# entry, default 1): the bounds that remain in the tests only guard against
# hangs, and sanitized code on a loaded machine is slow.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
if [ "${OSTRELDA_SUBREAPER:-}" != "$$" ]; then
  scripts/setup.sh --tests || { echo "set-up failed: nothing can be built" >&2; exit 1; }
  # Runs on as the child subreaper of all that the stages start, so that
  # leaves_nothing finds every process they leave behind, and where the
  # system allows it in a mount namespace of its own, where each stage's
  # tests get a /dev/shm that no other program on the machine writes to.
  exec /usr/bin/python3 scripts/subreaper.py "$BASH" "$root/scripts/test.sh" "$@"
fi
# shellcheck source=scripts/leaves_nothing.sh
source scripts/leaves_nothing.sh
jobs=${OSTRELDA_CI_JOBS:-$(nproc)}
export CMAKE_BUILD_PARALLEL_LEVEL=$jobs
export OSTRELDA_FAIL_ON_SKIP=1
base_scale=${OSTRELDA_TEST_TIME_SCALE:-1}
asan_scale=$(awk -v s="$base_scale" 'BEGIN { print s * 3 }')
tsan_scale=$(awk -v s="$base_scale" 'BEGIN { print s * 6 }')

# Each stage prints the CPU seconds it used (every process it waited for, in
# user and kernel time) and its wall time, so the cost of CI on a smaller
# machine can be read from any run.
stage_ticks() { awk '{print $16 + $17}' /proc/$$/stat; }
summary=()
failed=()
# stage NAME COMMAND...: runs the command in a subshell that stops at its
# first failing command; notes the outcome and goes on.
stage() {
  local name=$1 t0 w0 t1 w1 rc line
  shift
  echo "=== stage $name"
  t0=$(stage_ticks)
  w0=$(date +%s.%N)
  (set -e; "$@")
  rc=$?
  t1=$(stage_ticks)
  w1=$(date +%s.%N)
  line=$(awk -v n="$name" -v c="$(( t1 - t0 ))" -v hz="$(getconf CLK_TCK)" -v w0="$w0" -v w1="$w1" \
           -v r="$([ "$rc" = 0 ] && echo ok || echo FAILED)" \
           'BEGIN { printf "stage %-24s %8.1f CPU-s %8.1f s wall  %s\n", n, c / hz, w1 - w0, r }')
  echo "$line" | tee -a "${OSTRELDA_CI_TIMES:-/dev/null}"
  summary+=("$line")
  [ "$rc" = 0 ] || failed+=("$name")
}

# Runs ctest with the given arguments and fails when any test was skipped.
run_ctest() {
  local log rc=0
  log=$(mktemp)
  ctest "$@" 2>&1 | tee "$log" || rc=1
  if grep -Eq '\(Skipped\)|Not Run' "$log"; then
    echo "a test was skipped; CI counts that as a failure" >&2
    rc=1
  fi
  rm -f "$log"
  return "$rc"
}

# run_test_programs [--shuffle]: runs each unit test program of the build
# folder (unit_test_programs.txt, written by CMake) once, whole, $jobs at a
# time. Under the sanitizers a process per test (as ctest runs them) costs
# more CPU than most tests themselves: starting and ending a sanitized program
# takes about half a CPU second, a whole program run about a twentieth of the
# sum. --shuffle: each program runs its tests in the order of a seed of its
# own, which its line names (OSTRELDA_TEST_SEED, when set, gives the seed of
# every program instead), so that a test that depends on what others did in
# its process, or on their order, fails at no cost in time; the failed line
# says how to run that order again. A failed or skipped test fails the stage,
# with the program's output shown.
run_test_programs() {
  [ -s unit_test_programs.txt ] || { echo "no unit test programs listed in $PWD" >&2; return 1; }
  xargs -P "$jobs" -I{} sh -c '
    log=$(mktemp)
    order=""
    if [ "$2" = --shuffle ]; then
      seed=${OSTRELDA_TEST_SEED:-$(( $(od -An -N2 -tu2 /dev/urandom) % 99999 + 1 ))}
      order="--gtest_shuffle --gtest_random_seed=$seed"
    fi
    # (order unquoted: empty, or the two options)
    if (cd "$(dirname "$1")" && timeout 1800 "$1" --gtest_brief=1 $order) >"$log" 2>&1 &&
       ! grep -q "^\[  SKIPPED \]" "$log"; then
      echo "passed: $1 ($(grep -o "[0-9]* tests\? from" "$log" | head -1 | cut -d" " -f1) tests${order:+, $order})"
      rm -f "$log"
    else
      cat "$log"
      echo "FAILED (or a test was skipped): $1${order:+ (that order again: cd $(dirname "$1") && $1 $order)}"
      rm -f "$log"
      exit 1
    fi' _ {} "${1:-}" < unit_test_programs.txt
}

# The race tests (label race: many threads on one handle, closes racing
# fetches, through the exported functions). A build without any fails. Their
# parts (tests/race/CMakeLists.txt) all run side by side: they mostly wait
# for answers the gateway holds back.
run_race_tests() {
  run_ctest -L '^race$' --no-tests=error --output-on-failure -j "$(( jobs > 5 ? jobs : 5 ))" --timeout 900
}

# in_build FOLDER COMMAND...: runs the command in the build folder, with the
# options and time factor of its sanitizer.
in_build() {
  cd "$1"
  shift
  case $PWD in
    */build-asan) export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 OSTRELDA_TEST_TIME_SCALE=$asan_scale ;;
    */build-tsan) export TSAN_OPTIONS="halt_on_error=1 suppressions=$root/tests/load/tsan.supp" OSTRELDA_TEST_TIME_SCALE=$tsan_scale ;;
  esac
  "$@"
}
# Every build here is made once from nothing: each target's sources compile
# in one unity batch (CMakeLists.txt, OSTRELDA_UNITY_BATCH).
unity=-DOSTRELDA_UNITY_BATCH=0
# sanitizer_build SANITIZER OPTION: in build-SANITIZER, what its stages run:
# every unit test program, the race tests and the load harness (target
# unit_tests). The shared libraries, the examples and the programs of the
# end-to-end tests are built, warnings as errors, in the plain build below.
sanitizer_build() {
  cmake -S . -B "build-$1" -G Ninja -DCMAKE_BUILD_TYPE=Debug "-D$2=ON" -DOSTRELDA_WERROR=ON "$unity" >/dev/null
  cmake --build "build-$1" -j "$jobs" --target unit_tests
}
# The fuzz targets' instrumented build (clang), used by the fuzz tests below.
fuzz_build() {
  FUZZ_BUILD="$PWD/build/fuzz-build" FUZZ_JOBS="$jobs" FUZZ_UNITY_BATCH=0 tests/fuzz/run_fuzz.sh build
}

stage "asan build" sanitizer_build asan OSTRELDA_SANITIZE
stage "asan unit programs" leaves_nothing in_build build-asan run_test_programs --shuffle
stage "asan race" leaves_nothing in_build build-asan run_race_tests
# The load harness (64 connections) and a sample of fault-matrix cells,
# through the exported functions, with LeakSanitizer. Their reports are shown
# (the load's names its slowest logon).
stage "asan load" leaves_nothing in_build build-asan run_ctest -L '^load$' --no-tests=error --verbose -j 2 \
  --timeout 1800
stage "tsan build" sanitizer_build tsan OSTRELDA_TSAN
stage "tsan unit programs" leaves_nothing in_build build-tsan run_test_programs
stage "tsan race" leaves_nothing in_build build-tsan run_race_tests
stage "tsan load" leaves_nothing in_build build-tsan run_ctest -R '^load_64_connections$' --no-tests=error --verbose \
  --timeout 1800
# Optimised, everything with warnings as errors: the unit test programs too
# (the sanitizer builds are unoptimised, and some warnings come only with the
# optimiser). They are built, not run again.
stage "werror build" scripts/build.sh -DOSTRELDA_TESTS=ON -DOSTRELDA_UNIT_TESTS=ON -DOSTRELDA_BENCH=ON \
  -DOSTRELDA_WERROR=ON "$unity"
stage "fuzz build" fuzz_build
# The end-to-end suites run in parts (tests/e2e/CMakeLists.txt) that mostly
# wait on the gateway, and the fuzz runs are bounded in time, so twice as many
# tests as cores run side by side. The unit tests ran under the sanitizers, and
# so did the race tests and the load harness, which are theirs.
stage "integration and e2e" leaves_nothing in_build build run_ctest -LE '^(unit|unit-slow|race|load)$' \
  --output-on-failure -j "$(( jobs * 2 ))" --timeout 600

echo "=== summary"
printf '%s\n' "${summary[@]}"
if ((${#failed[@]})); then
  echo "failed stages: ${failed[*]}" >&2
  exit 1
fi
echo "every stage passed"
