#!/bin/sh
# Builds a fuzz target with clang++ and libFuzzer and runs it for a bounded
# time (first argument, seconds; default 20). Every target is built in an
# instrumented build of the whole tree (FUZZ_BUILD, default build-fuzz;
# configured on first use, shared by the targets under a lock; FUZZ_JOBS
# compile jobs, default 2; FUZZ_UNITY_BATCH sources per unity batch when it
# is configured, default the build's own, 0 all of a target's). Targets: security_tlv (the default), csv_reader,
# response, stored_password, elicit, bulk_answers, logon, bind_buffer,
# con_params, record_walk.
# Usage: tests/fuzz/run_fuzz.sh [SECONDS] [WORKDIR] [TARGET] [libFuzzer options...]
# (a WORKDIR of "-" is a temporary folder removed afterwards; the options
# replace -max_total_time, e.g. -runs=10000000 -jobs=4 -workers=4)
#        tests/fuzz/run_fuzz.sh build   (builds every target, runs none)
set -eu

HERE="$(cd "$(dirname "$0")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
CXX="${FUZZ_CXX:-clang++}"
B="${FUZZ_BUILD:-$ROOT/build-fuzz}"
ALL_TARGETS="security_tlv csv_reader response stored_password elicit bulk_answers logon bind_buffer con_params record_walk"

if ! command -v "$CXX" >/dev/null 2>&1; then
  echo "run_fuzz.sh: $CXX not found" >&2
  exit 1
fi

# Configures the fuzz build when needed and builds the named targets in it.
build_targets() {
  log="$1.build.log"
  shift
  mkdir -p "$B"
  CC_FOR_CXX="$(printf '%s' "$CXX" | sed 's/clang++/clang/')"
  targets=""
  for t in "$@"; do targets="$targets ${t}_fuzz"; done
  # Configured once; later builds let ninja re-run CMake when a list changed.
  flock "$B/.lock" sh -c "{ [ -f '$B/build.ninja' ] || cmake -S '$ROOT' -B '$B' -G Ninja \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER='$CXX' -DCMAKE_C_COMPILER='$CC_FOR_CXX' \
      -DOSTRELDA_FUZZ=ON -DOSTRELDA_UNIT_TESTS=OFF ${FUZZ_UNITY_BATCH:+-DOSTRELDA_UNITY_BATCH=$FUZZ_UNITY_BATCH} \
      >/dev/null; } && \
      cmake --build '$B' -j '${FUZZ_JOBS:-2}' --target $targets >'$log' 2>&1" \
    || { tail -40 "$log" >&2; exit 1; }
}

if [ "${1:-}" = build ]; then
  LOG="${TMPDIR:-/tmp}/ostrelda-fuzz-build.$$"
  # shellcheck disable=SC2086
  build_targets "$LOG" $ALL_TARGETS
  rm -f "$LOG.build.log"
  exit 0
fi

SECONDS_TO_RUN="${1:-20}"
KEEP_WORK="${2:-}"
[ "$KEEP_WORK" = "-" ] && KEEP_WORK=""
WORK="${KEEP_WORK:-${TMPDIR:-/tmp}/ostrelda-fuzz.$$}"
TARGET="${3:-security_tlv}"
[ $# -ge 3 ] && shift 3 || shift $#
case " $ALL_TARGETS " in
*" $TARGET "*) ;;
*)
  echo "run_fuzz.sh: unknown target $TARGET" >&2
  exit 1
  ;;
esac

mkdir -p "$WORK/corpus"
# A temporary folder goes on every exit, a failed build's or an interrupted run's too.
[ -z "$KEEP_WORK" ] && trap 'rm -rf "$WORK"' EXIT && trap 'exit 1' HUP INT TERM
build_targets "$WORK/$TARGET" "$TARGET"
BIN="$B/tests/fuzz/${TARGET}_fuzz"

case "$TARGET" in
security_tlv)
  # Seeds: the client's offer, a server QOP list, a credential name and an
  # authentication-mechanism parcel.
  printf '\341\104\342\052\320\001\002\323\001\001\323\001\003\323\001\004\323\001\002\323\001\005\323\001\007\323\001\010\323\001\011\324\001\004\325\002\000\200\325\002\000\300\325\002\001\000\342\003\321\001\004\342\003\321\001\006\342\003\321\001\007\342\007\322\001\005\326\002\010\000' > "$WORK/corpus/offer"
  printf '\343\031\345\027\320\001\002\321\001\006\322\001\005\323\001\005\324\001\004\325\002\001\000\326\002\010\000' > "$WORK/corpus/qoplist"
  printf '"us""er@@p\\@w" user=u2 profile="a b"' > "$WORK/corpus/logdata"
  printf '\000\247\000\036\000\000\000\001\000\000\000\012\053\006\001\004\001\203\365\133\001\002\000\020\000\014\000\000\000\001\000\000\000\001' > "$WORK/corpus/authmech"

  # A server's QZ2 handshake reply, from the independent fixtures.
  /usr/bin/python3 -c 'import json,sys; sys.stdout.buffer.write(bytes.fromhex(json.load(open(sys.argv[1]))["cases"][0]["server_token"]))' \
    "$ROOT/tests/security/fixtures/qz2/qz2_fixtures.json" > "$WORK/corpus/qz2reply" || true
  ;;
csv_reader)
  # Seeds: quoted fields with doubled quotes and line breaks, CR LF, a stray
  # quote, a one-column file with NULLs, multi-byte separator and quote.
  printf '\000\377h1,h2,h3\r\na,,b\n"x""y","",c\n"line\nbreak",d,\n' > "$WORK/corpus/quoted"
  printf '\000\021h1,h2\na,"b\nc,d\ne"f,g\n' > "$WORK/corpus/stray"
  printf '\001\377h\na\n\n\047\047\nb' > "$WORK/corpus/onecolumn"
  printf '\003\377a\342\206\222b\n\303\237x\303\237\303\237y\303\237\342\206\222z\n' > "$WORK/corpus/multibyte"
  ;;
*)
  /usr/bin/python3 "$HERE/fuzz_seeds.py" "$TARGET" "$WORK/corpus"
  ;;
esac

# The LDAP and JWT server answers, from their independent fixtures, and a
# QZNEGO response token with one entry.
/usr/bin/python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); [open(sys.argv[2]+"/"+k, "wb").write(bytes.fromhex(d[k]["server_token"])) for k in ("ldap", "jwt")]' \
  "$ROOT/tests/security/fixtures/ldap_jwt/ldap_jwt_fixtures.json" "$WORK/corpus" || true
printf '\341\025\340\020\340\016\300\011\052\206\110\206\367\022\001\002\002\301\001\001\301\001\002' > "$WORK/corpus/negresp"

# Findings kept as regression cases replay first.
[ -d "$HERE/regressions/$TARGET" ] && cp "$HERE/regressions/$TARGET"/* "$WORK/corpus/" 2>/dev/null
[ $# -eq 0 ] && set -- -max_total_time="$SECONDS_TO_RUN"
[ -f "$HERE/$TARGET.dict" ] && set -- -dict="$HERE/$TARGET.dict" "$@"
# The cost of a record_walk input ranges over three orders of magnitude (the
# text of a NUMBER is as long as its scale says, up to 32 KB a field): the
# slow inputs are mutated less often, or a few of them take most of a run.
if [ "$TARGET" = record_walk ]; then set -- -entropic_scale_per_exec_time=1 "$@"; fi
# Allocation stacks of 5 frames and a 16 MB quarantine instead of ASan's 30
# and 256 MB: the bookkeeping of every allocation, not the readers, took half
# of a run's time (twice the executions per second). Options the caller
# gives in ASAN_OPTIONS win (malloc_context_size=30 shows a finding's
# allocation stacks in full when it is replayed).
ASAN_OPTIONS="malloc_context_size=5:quarantine_size_mb=16${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export ASAN_OPTIONS
rc=0
(cd "$WORK" && "$BIN" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 "$@" "$WORK/corpus") || rc=$?
exit $rc
