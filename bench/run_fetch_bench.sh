#!/usr/bin/env bash
# The fetch benchmark, run by hand (never by CI):
#   bench/run_fetch_bench.sh [ROWS] [BATCH] [PG_ROWS] [THREADS]
# (PG_ROWS, the rows PostgreSQL holds and libpq reads, defaults to ROWS;
# THREADS, the threads that share one rows handle in the runs after the
# single-thread ones, defaults to 4, and 0 leaves those runs out.)
# Installs Debian's postgresql and libpq-dev when they are missing, builds
# build/ with the benchmarks, starts a PostgreSQL of its own in a temporary
# folder (a Unix socket there, no TCP), the local gateway and the bench peer
# (bench/fetch_peer.py) in front of it, and runs bench/fetch_bench: the
# exported fetch calls against the peer, then libpq against PostgreSQL with
# the same 10-column shape, all in one process run. Everything it started is
# stopped and the folder removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
ROWS=${1:-1000000}
BATCH=${2:-10000}
PG_ROWS=${3:-$ROWS}
THREADS=${4:-4}

if ! dpkg -s postgresql libpq-dev >/dev/null 2>&1; then
  apt-get install -y postgresql libpq-dev >/dev/null
fi
PGBIN=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTRELDA_UNIT_TESTS=OFF -DOSTRELDA_BENCH=ON >/dev/null
# BENCH_TARGET=csv_export_bench (bench/run_csv_export_bench.sh) runs the CSV
# export benchmark on the same peer and PostgreSQL instead.
BENCH_TARGET=${BENCH_TARGET:-fetch_bench}
cmake --build build --target "$BENCH_TARGET" >/dev/null

TMP=$(mktemp -d /tmp/fetchbench.XXXXXX)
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

# PostgreSQL, owned by its own user, listening on a socket in the folder only.
mkdir "$TMP/pg" "$TMP/sock"
chown postgres "$TMP/pg" "$TMP/sock"
runuser -u postgres -- "$PGBIN/initdb" -D "$TMP/pg" -A trust -U bench >/dev/null
runuser -u postgres -- "$PGBIN/pg_ctl" -D "$TMP/pg" -l "$TMP/sock/pg.log" -w \
  -o "-k $TMP/sock -c listen_addresses='' -p 5439" start >/dev/null
PG="host=$TMP/sock port=5439 user=bench dbname=postgres"
psql "$PG" -q -v ON_ERROR_STOP=1 <<SQL
CREATE TABLE bench (a INTEGER, b BIGINT, c DECIMAL(18,2), d FLOAT8, e VARCHAR(40), f CHAR(10), g DATE,
                    h TIMESTAMP(6), i INTEGER, j VARCHAR(40));
INSERT INTO bench
SELECT ((n::BIGINT * 7919) % 2000000000)::INTEGER, n::BIGINT * 7919 * 1000003,
       (n::BIGINT * 7919 * 31 - 500000) + (n % 100) / 100.0, n::BIGINT * 7919 / 7.0,
       substr('customer name number ' || (n::BIGINT * 7919) || ' of the list', 1, 10 + n % 31), n::TEXT,
       DATE '1990-01-01' + (n % 14000), TIMESTAMP '2024-01-01 00:00:00' + n * INTERVAL '1.000001 second',
       NULL, NULL
FROM generate_series(0, $PG_ROWS - 1) AS s(n);
VACUUM ANALYZE bench;
SQL

# The gateway, and the bench peer in front of it.
cat >"$TMP/gw.json" <<'JSON'
{"users": {"guest": "please"}}
JSON
/usr/bin/python3 -m testgw --host 127.0.0.1 --db-port 0 --https-port 0 --config "$TMP/gw.json" >"$TMP/gw.out" &
PIDS+=($!)
for _ in $(seq 100); do [ -s "$TMP/gw.out" ] && break; sleep 0.1; done
GWPORT=$(/usr/bin/python3 -c 'import json,sys; print(json.loads(open(sys.argv[1]).readline())["db_port"])' "$TMP/gw.out")
/usr/bin/python3 bench/fetch_peer.py --gateway-port "$GWPORT" >"$TMP/peer.out" &
PIDS+=($!)
for _ in $(seq 100); do [ -s "$TMP/peer.out" ] && break; sleep 0.1; done
PORT=$(/usr/bin/python3 -c 'import json,sys; print(json.loads(open(sys.argv[1]).readline())["port"])' "$TMP/peer.out")

PARAMS="{\"host\":\"127.0.0.1\",\"dbs_port\":\"$PORT\",\"cop\":\"false\",\"sslmode\":\"DISABLE\",\"user\":\"guest\",\"password\":\"please\",\"max_message_body\":\"1048000\"}"
echo "machine: $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"
if [ "$BENCH_TARGET" = csv_export_bench ]; then
  ${FETCH_BENCH_PREFIX:-} build/bench/csv_export_bench --params "$PARAMS" --rows "$ROWS" --dir "$TMP" --pg "$PG" \
    --pg-rows "$PG_ROWS"
else
  ${FETCH_BENCH_PREFIX:-} build/bench/fetch_bench --params "$PARAMS" --rows "$ROWS" --batch "$BATCH" --pg "$PG" \
    --pg-rows "$PG_ROWS" --threads "$THREADS"
fi
