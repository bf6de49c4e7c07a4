#!/usr/bin/env bash
# Installs what building, testing and the demo need on a Debian machine.
set -euo pipefail
pkgs=(g++ cmake ninja-build pkg-config libssl-dev openssl libfmt-dev libre2-dev nlohmann-json3-dev
      libgtest-dev libgmock-dev libbenchmark-dev libgcc-12-dev clang libclang-rt-14-dev
      python3 python3-cryptography python3-jwt python3-pytest tinyproxy chromium
      krb5-kdc krb5-admin-server python3-gssapi faketime r-base-core gcc make)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
# Node.js and npm for the jsgo caller: Debian's packages unless the machine has its own.
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# koffi for the jsgo caller (tests/callers/node), at the version its lock file pins; the
# package carries its prebuilt binaries, so no install script runs.
callers_node="$(cd "$(dirname "$0")/.." && pwd)/tests/callers/node"
if [ ! -f "$callers_node/node_modules/koffi/package.json" ] ||
   [ "$callers_node/package-lock.json" -nt "$callers_node/node_modules/.package-lock.json" ]; then
  (cd "$callers_node" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
fi
