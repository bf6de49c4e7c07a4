#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test:
# unit tests under AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/),
# then the end-to-end and gateway tests against the plain library (build/).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOSTRELDA_SANITIZE=ON >/dev/null
cmake --build build-asan -j "$jobs"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
   ctest -L unit --output-on-failure -j "$jobs" --timeout 300)

scripts/build.sh -DOSTRELDA_BENCH=ON
(cd build && ctest -LE unit --output-on-failure -j "$jobs" --timeout 600)
