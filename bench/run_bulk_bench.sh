#!/usr/bin/env bash
# The bulk-load benchmark, run by hand (never by CI):
#   bench/run_bulk_bench.sh [ROWS] [BATCH] [SESSIONS]
# Installs Debian's postgresql and libpq-dev when they are missing, builds
# build/ with the benchmarks, starts a PostgreSQL of its own in a temporary
# folder (a Unix socket there, no TCP) and the local gateway, and runs
# bench/bulk_bench: rows of (INTEGER, VARCHAR(20), FLOAT) loaded through
# BrimFill with batch bind buffers over SESSIONS data sessions against the
# gateway's sink mode, then libpq's binary COPY FROM STDIN of the same rows,
# in one process run.
# Everything it started is stopped and the folder removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
ROWS=${1:-10000000}
BATCH=${2:-100000}
SESSIONS=${3:-8}

if ! dpkg -s postgresql libpq-dev >/dev/null 2>&1; then
  apt-get install -y postgresql libpq-dev >/dev/null
fi
PGBIN=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTRELDA_UNIT_TESTS=OFF -DOSTRELDA_BENCH=ON >/dev/null
cmake --build build --target bulk_bench >/dev/null

TMP=$(mktemp -d /tmp/bulkbench.XXXXXX)
chmod 755 "$TMP"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  if [ -f "$TMP/pg/postmaster.pid" ]; then
    runuser -u postgres -- "$PGBIN/pg_ctl" -D "$TMP/pg" -m fast stop >/dev/null 2>&1 || true
  fi
  rm -rf "$TMP"
}
trap cleanup EXIT

mkdir "$TMP/pg" "$TMP/sock"
chown postgres "$TMP/pg" "$TMP/sock"
runuser -u postgres -- "$PGBIN/initdb" -D "$TMP/pg" -A trust -U bench >/dev/null
runuser -u postgres -- "$PGBIN/pg_ctl" -D "$TMP/pg" -l "$TMP/sock/pg.log" -w \
  -o "-k $TMP/sock -c listen_addresses='' -p 5439" start >/dev/null
PG="host=$TMP/sock port=5439 user=bench dbname=postgres"

cat >"$TMP/gw.json" <<'JSON'
{"users": {"guest": "please"}, "bulk_load": {"sink": true},
 "config_response": {"amp_numbers": [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15]}}
JSON
/usr/bin/python3 -m testgw --host 127.0.0.1 --db-port 0 --https-port 0 --config "$TMP/gw.json" >"$TMP/gw.out" &
PIDS+=($!)
for _ in $(seq 100); do [ -s "$TMP/gw.out" ] && break; sleep 0.1; done
PORT=$(/usr/bin/python3 -c 'import json,sys; print(json.loads(open(sys.argv[1]).readline())["db_port"])' "$TMP/gw.out")

PARAMS="{\"host\":\"127.0.0.1\",\"dbs_port\":\"$PORT\",\"cop\":\"false\",\"sslmode\":\"DISABLE\",\"user\":\"guest\",\"password\":\"please\",\"sessions\":\"$SESSIONS\"}"
echo "machine: $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"
build/bench/bulk_bench --params "$PARAMS" --rows "$ROWS" --batch "$BATCH" --pg "$PG"
