#!/usr/bin/env bash
# Builds libostrelda.so and the example client into build/.
# Usage: scripts/build.sh [extra cmake arguments]
# Compile jobs: one per processor, and at most one per GB of available memory
# (a compile job of the library takes up to some 0.7 GB), at least one;
# CMAKE_BUILD_PARALLEL_LEVEL, when set, gives the number instead.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTRELDA_UNIT_TESTS=OFF "$@" >/dev/null
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-}
if [ -z "$jobs" ]; then
  cpus=$(nproc)
  memory_gb=$(awk '/^MemAvailable:/ { print int($2 / 1048576) }' /proc/meminfo)
  jobs=$(( cpus < memory_gb ? cpus : memory_gb ))
  [ "$jobs" -ge 1 ] || jobs=1
fi
echo "building with $jobs compile jobs"
cmake --build build -j "$jobs"
