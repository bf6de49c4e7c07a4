#!/usr/bin/env bash
# The bulk export benchmark, run by hand (never by CI):
#   bench/run_bulk_export_bench.sh [BLOCKS] [BLOCK_ROWS] [SESSIONS]
# (defaults 1000 blocks of 10000 rows over 8 data sessions: 10 million rows).
# Installs Debian's postgresql and libpq-dev when they are missing, builds
# build/ with the benchmarks, starts a PostgreSQL of its own in a temporary
# folder (a Unix socket there, no TCP) holding the same rows shape, and the
# local gateway with its export side replaying one prebuilt block for every
# block request; then runs bench/bulk_export_bench: the exported goFetchRow
# over the export (its start with the logons and its end with the logoffs
# measured apart), then the floor of the export (the same block messages
# from bench/bulk_export_floor_peer.py over as many sessions, with a malloc,
# a copy and a free per row and nothing else), then libpq's COPY TO STDOUT
# (FORMAT binary), in one process run. Everything it started is stopped and
# the folder removed.
set -euo pipefail
cd "$(dirname "$0")/.."
BLOCKS=${1:-1000}
BLOCK_ROWS=${2:-10000}
SESSIONS=${3:-8}
ROWS=$((BLOCKS * BLOCK_ROWS))

. bench/bench_pg.sh
bench_pg_setup exportbench bulk_export_bench
psql "$PG" -q -v ON_ERROR_STOP=1 <<SQL
CREATE TABLE bench (a INTEGER, b VARCHAR(20), c FLOAT8);
INSERT INTO bench SELECT n, 'r' || (n % 100000), n / 7.0 FROM generate_series(1, $ROWS) AS s(n);
VACUUM ANALYZE bench;
SQL

# The gateway: SESSIONS AMPs, a 100-row table whose rows fill the one
# prebuilt block that answers every block request.
AMPS=$(/usr/bin/python3 -c "print(list(range($SESSIONS)))")
cat >"$TMP/gw.json" <<JSON
{"users": {"guest": "please"}, "sql": {"database": "$TMP/gw.db"},
 "config_response": {"amp_numbers": $AMPS},
 "export": {"replay": {"blocks": $BLOCKS, "block_rows": $BLOCK_ROWS}}}
JSON
bench_gw_start

PARAMS="{\"host\":\"127.0.0.1\",\"dbs_port\":\"$GWPORT\",\"cop\":\"false\",\"sslmode\":\"DISABLE\",\"user\":\"guest\",\"password\":\"please\"}"
# The table of the export, made through the driver itself.
/usr/bin/python3 - "$PARAMS" "build/libostrelda.so" <<'PY'
import ctypes, sys
lib = ctypes.CDLL(sys.argv[2])
err, conn = ctypes.c_void_p(None), ctypes.c_uint64(0)
lib.goCreateConnection(0, b"1.0.0-test", sys.argv[1].encode(), ctypes.byref(err), ctypes.byref(conn))
assert not err.value, ctypes.string_at(err.value)
for sql in ["CREATE TABLE bt (a INTEGER, b VARCHAR(20), c FLOAT)",
            "INSERT INTO bt WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 100) "
            "SELECT x, 'r' || x, x / 7.0 FROM n"]:
    h = ctypes.c_uint64(0)
    lib.goCreateRows(0, conn, sql.encode(), 1, b"Z", ctypes.byref(err), ctypes.byref(h))
    assert not err.value, ctypes.string_at(err.value)
    lib.goCloseRows(0, h, ctypes.byref(err))
lib.goCloseConnection(0, conn, ctypes.byref(err))
PY

# The floor's peer: the replay's block message on every block request (of
# the library's 72-byte size).
/usr/bin/python3 bench/bulk_export_floor_peer.py "$BLOCK_ROWS" 72 >"$TMP/floor.out" &
PIDS+=($!)
for _ in $(seq 100); do [ -s "$TMP/floor.out" ] && break; sleep 0.1; done
FLOORPORT=$(/usr/bin/python3 -c 'import json,sys; print(json.loads(open(sys.argv[1]).readline())["port"])' "$TMP/floor.out")

echo "machine: $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"
${BENCH_PREFIX:-} build/bench/bulk_export_bench --params "$PARAMS" --rows "$ROWS" --pg "$PG" \
  --sql "{fn ostrelda_require_brimdrain}SELECT a, b, c FROM bt" \
  --floor "$FLOORPORT" --floor-sessions "$SESSIONS" --floor-request-bytes 72
