#!/usr/bin/env bash
# The CSV export benchmark, run by hand (never by CI):
#   bench/run_csv_export_bench.sh [ROWS] [PG_ROWS]
# The set-up of bench/run_fetch_bench.sh (PostgreSQL in a temporary folder,
# the gateway and the bench peer); then bench/csv_export_bench exports the
# 10-column result with ostrelda_write_csv and, in the same run, measures
# memcpy of the same bytes and libpq's COPY TO STDOUT (FORMAT csv).
set -euo pipefail
ROWS=${1:-1000000}
BENCH_TARGET=csv_export_bench exec "$(dirname "$0")/run_fetch_bench.sh" "$ROWS" 1 "${2:-$ROWS}"
