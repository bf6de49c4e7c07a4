#!/usr/bin/env bash
# Installs what building the library and running the demo need on a Debian
# machine: the compiler and build tools, the libraries the library links, and
# Python with the packages of the local gateway.
#   scripts/setup.sh           what scripts/build.sh and scripts/demo.sh need
#   scripts/setup.sh --tests   that and what scripts/test.sh needs besides: the
#                              test frameworks, the fuzz toolchain, lld (the test
#                              programs link faster with it), the real peers
#                              (openssl, tinyproxy, the Kerberos KDC, Chromium),
#                              the callers' languages (Node.js with koffi, R)
set -euo pipefail
build=(g++ cmake ninja-build pkg-config libssl-dev libfmt-dev libre2-dev nlohmann-json3-dev libgcc-12-dev
       python3 python3-cryptography python3-jwt)
tests=(libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev lld python3-pytest openssl bsdextrautils
       tinyproxy chromium krb5-kdc krb5-admin-server python3-gssapi faketime r-base-core gcc make)
pkgs=("${build[@]}")
with_tests=false
case "${1:-}" in
  "") ;;
  --tests) with_tests=true; pkgs+=("${tests[@]}") ;;
  *) echo "usage: $0 [--tests]" >&2; exit 2 ;;
esac
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if $with_tests; then
  # Node.js and npm for the jsgo caller: Debian's packages unless the machine has its own.
  command -v node >/dev/null || missing+=(nodejs)
  command -v npm >/dev/null || missing+=(npm)
fi
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
if $with_tests; then
  # koffi for the jsgo caller (tests/callers/node), at the version its lock file pins; the
  # package carries its prebuilt binaries, so no install script runs.
  callers_node="$(cd "$(dirname "$0")/.." && pwd)/tests/callers/node"
  if [ ! -f "$callers_node/node_modules/koffi/package.json" ] ||
     [ "$callers_node/package-lock.json" -nt "$callers_node/node_modules/.package-lock.json" ]; then
    (cd "$callers_node" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
  fi
fi
