#!/usr/bin/env bash
# The CSV reader and writer benchmark on one core, run by hand (never by CI):
#   bench/run_csv_bench.sh [CORE] [BUILD_DIR]
# Runs bench/csv_bench pinned to CORE (default 2) with three repetitions and
# prints, for the unquoted and the 30%-quoted file, the median MB/s of the
# reader and the writer beside the memchr line split of the same bytes (and
# read() plus that split), with the ratio to the memchr split.
set -euo pipefail
CORE=${1:-2}
BUILD=${2:-"$(dirname "$0")/../build"}
OUT=$(mktemp)
trap 'rm -f "$OUT"' EXIT
taskset -c "$CORE" "$BUILD/bench/csv_bench" --benchmark_min_time=1 --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true --benchmark_format=json >"$OUT"
python3 - "$OUT" <<'PY'
import json, sys
runs = {b["run_name"]: b["bytes_per_second"] / 1e6 for b in json.load(open(sys.argv[1]))["benchmarks"]
        if b.get("aggregate_name") == "median"}
for shape, arg in (("unquoted", 0), ("30% quoted", 1)):
    ref = runs[f"BM_MemchrLineSplit/quoted:{arg}"]
    print(f"{shape}: memchr line split {ref:8.0f} MB/s")
    for name in ("ReadMemchr", "Read", "Write"):
        mb = runs[f"BM_{name}/quoted:{arg}"]
        print(f"  {name:<11} {mb:8.0f} MB/s  ratio to memchr {mb / ref:.3f}")
PY
