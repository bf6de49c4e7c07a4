#!/usr/bin/env bash
# The bulk-load benchmark, run by hand (never by CI):
#   [BENCH_PREFIX='taskset -c 3'] bench/run_bulk_bench.sh [ROWS] [BATCH] [SESSIONS]
# Installs Debian's postgresql and libpq-dev when they are missing, builds
# build/ with the benchmarks, starts a PostgreSQL of its own in a temporary
# folder (a Unix socket there, no TCP) and the local gateway, and runs
# bench/bulk_bench: rows of (INTEGER, VARCHAR(20), FLOAT) loaded through
# BrimFill with batch bind buffers over SESSIONS data sessions against the
# gateway's sink mode, then libpq's binary COPY FROM STDIN of the same rows,
# in one process run. BENCH_PREFIX goes before the benchmark's command (to
# pin the client to a core, say); BULK_BENCH_WARMUP=W loads W rows first
# (bulk_bench --warmup), leaving a process's one-time costs out.
# Everything it started is stopped and the folder removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
ROWS=${1:-10000000}
BATCH=${2:-100000}
SESSIONS=${3:-8}

. bench/bench_pg.sh
bench_pg_setup bulkbench bulk_bench

cat >"$TMP/gw.json" <<'JSON'
{"users": {"guest": "please"}, "bulk_load": {"sink": true},
 "config_response": {"amp_numbers": [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15]}}
JSON
bench_gw_start

PARAMS="{\"host\":\"127.0.0.1\",\"dbs_port\":\"$GWPORT\",\"cop\":\"false\",\"sslmode\":\"DISABLE\",\"user\":\"guest\",\"password\":\"please\",\"sessions\":\"$SESSIONS\"}"
echo "machine: $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"
${BENCH_PREFIX:-} build/bench/bulk_bench --params "$PARAMS" --rows "$ROWS" --batch "$BATCH" --pg "$PG" \
  ${BULK_BENCH_WARMUP:+--warmup "$BULK_BENCH_WARMUP"}
