#!/usr/bin/env bash
# Builds libostrelda.so and the example client into build/.
# Usage: scripts/build.sh [extra cmake arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTRELDA_UNIT_TESTS=OFF "$@" >/dev/null
cmake --build build
