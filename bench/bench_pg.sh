# Sourced by the benchmark scripts that compare with libpq:
#   bench_pg_setup NAME TARGET
# installs Debian's postgresql and libpq-dev when they are missing, builds
# build/ with the benchmarks and TARGET, makes the temporary folder $TMP
# (removed at exit, with every process in PIDS stopped), and starts a
# PostgreSQL of its own there (a Unix socket in the folder, no TCP) reachable
# with the connection string $PG.
bench_pg_setup() {
  local name=$1 target=$2
  if ! dpkg -s postgresql libpq-dev >/dev/null 2>&1; then
    apt-get install -y postgresql libpq-dev >/dev/null
  fi
  PGBIN=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTRELDA_UNIT_TESTS=OFF -DOSTRELDA_BENCH=ON >/dev/null
  cmake --build build --target "$target" >/dev/null
  TMP=$(mktemp -d "/tmp/$name.XXXXXX")
  chmod 755 "$TMP"
  PIDS=()
  trap bench_pg_cleanup EXIT
  mkdir "$TMP/pg" "$TMP/sock"
  chown postgres "$TMP/pg" "$TMP/sock"
  runuser -u postgres -- "$PGBIN/initdb" -D "$TMP/pg" -A trust -U bench >/dev/null
  runuser -u postgres -- "$PGBIN/pg_ctl" -D "$TMP/pg" -l "$TMP/sock/pg.log" -w \
    -o "-k $TMP/sock -c listen_addresses='' -p 5439" start >/dev/null
  PG="host=$TMP/sock port=5439 user=bench dbname=postgres"
}

# Starts the local gateway with the configuration in $TMP/gw.json (stopped at
# exit with the rest) and sets GWPORT to its database port.
bench_gw_start() {
  /usr/bin/python3 -m testgw --host 127.0.0.1 --db-port 0 --https-port 0 --config "$TMP/gw.json" >"$TMP/gw.out" &
  PIDS+=($!)
  for _ in $(seq 100); do [ -s "$TMP/gw.out" ] && break; sleep 0.1; done
  GWPORT=$(/usr/bin/python3 -c 'import json,sys; print(json.loads(open(sys.argv[1]).readline())["db_port"])' "$TMP/gw.out")
}

bench_pg_cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  if [ -f "$TMP/pg/postmaster.pid" ]; then
    runuser -u postgres -- "$PGBIN/pg_ctl" -D "$TMP/pg" -m fast stop >/dev/null 2>&1 || true
  fi
  rm -rf "$TMP"
}
