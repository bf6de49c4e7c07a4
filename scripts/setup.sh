#!/usr/bin/env bash
# Installs what building, testing and the demo need on a Debian machine.
set -euo pipefail
pkgs=(g++ cmake ninja-build pkg-config libssl-dev openssl libfmt-dev libre2-dev nlohmann-json3-dev
      libgtest-dev libgmock-dev libbenchmark-dev libgcc-12-dev clang libclang-rt-14-dev
      python3 python3-cryptography python3-jwt python3-pytest tinyproxy)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
