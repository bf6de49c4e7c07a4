#!/bin/sh
# Installs the build into a temporary prefix, builds a C program against it
# with pkg-config only, and runs it: it must load the installed library and
# call an exported function.
# Usage: tests/install/install_check.sh BUILD_DIR
set -eu
BUILD="$1"
HERE="$(cd "$(dirname "$0")" && pwd)"
PREFIX="$(mktemp -d "${TMPDIR:-/tmp}/ostrelda-install.XXXXXX")"
trap 'rm -rf "$PREFIX"' EXIT
command -v pkg-config >/dev/null || { echo "pkg-config is not installed" >&2; exit 1; }
command -v cc >/dev/null || { echo "cc is not installed" >&2; exit 1; }

cmake --install "$BUILD" --prefix "$PREFIX" >/dev/null
PCDIR="$(dirname "$(find "$PREFIX" -name ostrelda.pc | head -n 1)")"
[ -f "$PCDIR/ostrelda.pc" ] || { echo "ostrelda.pc was not installed" >&2; exit 1; }
for page in formats.md parameters.md; do  # the pages the header and the README point to
  [ -f "$PREFIX/share/doc/ostrelda/$page" ] || { echo "share/doc/ostrelda/$page was not installed" >&2; exit 1; }
done
export PKG_CONFIG_PATH="$PCDIR"
# shellcheck disable=SC2046
cc -std=c11 -Wall -Werror -o "$PREFIX/client" "$HERE/client.c" $(pkg-config --cflags --libs ostrelda)
LIBDIR="$(pkg-config --variable=libdir ostrelda)"
ls "$LIBDIR"/libostrelda.so.1 >/dev/null  # the SOVERSION link
LD_LIBRARY_PATH="$LIBDIR" "$PREFIX/client"
