#!/usr/bin/env bash
# The batch benchmark, run by hand (never by CI):
#   bench/run_batch_bench.sh [ROWS] [PER_CALL]
# (PER_CALL: rows per goCreateRows call; 0, the default, sends all rows in one
# call.) Installs Debian's postgresql and libpq-dev when they are missing,
# builds build/ with the benchmarks, starts a PostgreSQL of its own in a
# temporary folder (a Unix socket there, no TCP), the local gateway and the
# bench peer (bench/batch_peer.py) in front of it, and runs bench/batch_bench:
# one batch INSERT of ROWS rows of 10 mixed columns through the exported
# calls against the peer, then libpq's COPY FROM STDIN of the same rows into
# PostgreSQL, in one process run. Everything it started is stopped and the
# folder removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
ROWS=${1:-1000000}
PER_CALL=${2:-0}

. bench/bench_pg.sh
bench_pg_setup batchbench batch_bench

# The gateway, and the bench peer in front of it.
cat >"$TMP/gw.json" <<'JSON'
{"users": {"guest": "please"}}
JSON
/usr/bin/python3 -m testgw --host 127.0.0.1 --db-port 0 --https-port 0 --config "$TMP/gw.json" >"$TMP/gw.out" &
PIDS+=($!)
for _ in $(seq 100); do [ -s "$TMP/gw.out" ] && break; sleep 0.1; done
GWPORT=$(/usr/bin/python3 -c 'import json,sys; print(json.loads(open(sys.argv[1]).readline())["db_port"])' "$TMP/gw.out")
/usr/bin/python3 bench/batch_peer.py --gateway-port "$GWPORT" >"$TMP/peer.out" 2>"$TMP/peer.err" &
PIDS+=($!)
for _ in $(seq 100); do [ -s "$TMP/peer.out" ] && break; sleep 0.1; done
PORT=$(/usr/bin/python3 -c 'import json,sys; print(json.loads(open(sys.argv[1]).readline())["port"])' "$TMP/peer.out")

PARAMS="{\"host\":\"127.0.0.1\",\"dbs_port\":\"$PORT\",\"cop\":\"false\",\"sslmode\":\"DISABLE\",\"user\":\"guest\",\"password\":\"please\"}"
echo "machine: $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"
build/bench/batch_bench --params "$PARAMS" --rows "$ROWS" --per-call "$PER_CALL" --pg "$PG"
echo "peer received: $(tail -1 "$TMP/peer.err")"
