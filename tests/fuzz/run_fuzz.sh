#!/bin/sh
# Builds the security TLV fuzz target with clang++ and libFuzzer and runs it
# for a bounded time (first argument, seconds; default 20).
# Usage: tests/fuzz/run_fuzz.sh [SECONDS] [WORKDIR]
set -eu

SECONDS_TO_RUN="${1:-20}"
HERE="$(cd "$(dirname "$0")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
WORK="${2:-${TMPDIR:-/tmp}/ostrelda-fuzz.$$}"
CXX="${FUZZ_CXX:-clang++}"

if ! command -v "$CXX" >/dev/null 2>&1; then
  echo "run_fuzz.sh: $CXX not found" >&2
  exit 1
fi

mkdir -p "$WORK/corpus"
BIN="$WORK/security_tlv_fuzz"

"$CXX" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$ROOT" \
  "$HERE/security_tlv_fuzz.cpp" "$HERE/CallStackStub.cpp" \
  "$ROOT"/security/*.cpp "$ROOT"/base/HexDump.cpp \
  -lfmt -lcrypto -o "$BIN"

# Seeds: the client's offer, a server QOP list, a credential name and an
# authentication-mechanism parcel.
printf '\341\104\342\052\320\001\002\323\001\001\323\001\003\323\001\004\323\001\002\323\001\005\323\001\007\323\001\010\323\001\011\324\001\004\325\002\000\200\325\002\000\300\325\002\001\000\342\003\321\001\004\342\003\321\001\006\342\003\321\001\007\342\007\322\001\005\326\002\010\000' > "$WORK/corpus/offer"
printf '\343\031\345\027\320\001\002\321\001\006\322\001\005\323\001\005\324\001\004\325\002\001\000\326\002\010\000' > "$WORK/corpus/qoplist"
printf '"us""er@@p\\@w" user=u2 profile="a b"' > "$WORK/corpus/logdata"
printf '\000\247\000\036\000\000\000\001\000\000\000\012\053\006\001\004\001\203\365\133\001\002\000\020\000\014\000\000\000\001\000\000\000\001' > "$WORK/corpus/authmech"

# A server's QZ2 handshake reply, from the independent fixtures.
/usr/bin/python3 -c 'import json,sys; sys.stdout.buffer.write(bytes.fromhex(json.load(open(sys.argv[1]))["cases"][0]["server_token"]))' \
  "$ROOT/tests/security/fixtures/qz2/qz2_fixtures.json" > "$WORK/corpus/qz2reply" || true

"$BIN" -max_total_time="$SECONDS_TO_RUN" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 "$WORK/corpus"
rc=$?
[ -z "${2:-}" ] && rm -rf "$WORK"
exit $rc
