#!/usr/bin/env bash
# Sets up the machine, builds the library and runs the example client against the local gateway.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh -DOSTRELDA_TESTS=OFF
exec /usr/bin/python3 scripts/run_demo.py
