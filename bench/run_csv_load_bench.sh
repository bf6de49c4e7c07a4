#!/usr/bin/env bash
# The CSV-fed bulk-load benchmark, run by hand (never by CI):
#   bench/run_csv_load_bench.sh [ROWS] [SESSIONS]
# Installs Debian's postgresql and libpq-dev when they are missing, builds
# build/ with the benchmarks, starts a PostgreSQL of its own in a temporary
# folder (a Unix socket there, no TCP) and the local gateway in its sink
# mode, writes a CSV file of ROWS records (INTEGER, VARCHAR(20), FLOAT) and
# runs bench/csv_load_bench: the file loaded through BrimFill over SESSIONS
# data sessions, then libpq's COPY FROM STDIN (FORMAT csv) of the same file,
# in one process run. The figure that decides is the client's MB per CPU
# second. Everything it started is stopped and the folder removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
ROWS=${1:-2000000}
SESSIONS=${2:-8}

. bench/bench_pg.sh
bench_pg_setup csvloadbench csv_load_bench

cat >"$TMP/gw.json" <<'JSON'
{"users": {"guest": "please"}, "bulk_load": {"sink": true},
 "config_response": {"amp_numbers": [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15]}}
JSON
bench_gw_start

PARAMS="{\"host\":\"127.0.0.1\",\"dbs_port\":\"$GWPORT\",\"cop\":\"false\",\"sslmode\":\"DISABLE\",\"user\":\"guest\",\"password\":\"please\",\"sessions\":\"$SESSIONS\"}"
echo "machine: $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"
build/bench/csv_load_bench --params "$PARAMS" --rows "$ROWS" --file "$TMP/load.csv" --pg "$PG"
