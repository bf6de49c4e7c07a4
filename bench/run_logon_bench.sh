#!/usr/bin/env bash
# Builds the plain library and reports the median time of connect, log on and
# close on loopback (QZ2 over plain TCP and over TLS), beside TCP and TLS
# references measured in the same run.
# Usage: bench/run_logon_bench.sh [--rounds N] [--json]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
exec /usr/bin/python3 bench/logon_bench.py --lib build/libostrelda.so "$@"
