#!/bin/sh
# Installs the build into a temporary prefix, builds a C program against it
# with pkg-config only, and runs it: it must load the installed library and
# call an exported function. The installed pages must link only to installed
# files, and the installed examples must build.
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
DOC="$PREFIX/share/doc/ostrelda"
for page in README.md formats.md parameters.md escapes.md examples/demo.c examples/quickstart.c examples/batch_errors.c; do
  [ -f "$DOC/$page" ] || { echo "share/doc/ostrelda/$page was not installed" >&2; exit 1; }
done
# Every link of the installed pages leads to an installed file.
LINKS=0
for page in "$DOC"/*.md; do
  for target in $(grep -o '](\([^)]*\))' "$page" | sed 's/^](//; s/)$//; s/#.*//'); do
    case "$target" in http://*|https://*) continue ;; esac
    [ -e "$DOC/$target" ] || { echo "${page#"$PREFIX"/} links to $target, which is not installed" >&2; exit 1; }
    LINKS=$((LINKS + 1))
  done
done
[ "$LINKS" -ge 10 ] || { echo "only $LINKS links found in the installed pages" >&2; exit 1; }
# The installed README stands alone: each of its sections that names a part
# of the source tree (the scripts, the gateway, the tests, the build folders)
# says that it needs the source tree.
awk '
function check() {
  if (names && !marked) { print "README section \"" sec "\" needs the source tree and does not say so: " what; bad = 1 }
}
BEGIN { sec = "(the top)" }
/^## / { check(); sec = substr($0, 4); names = 0; marked = 0 }
/(scripts|testgw|tests|bench|build)\/|-m testgw/ { if (!names) what = $0; names = 1 }
/source tree/ { marked = 1 }
END { check(); exit bad }' "$DOC/README.md" >&2 || exit 1
export PKG_CONFIG_PATH="$PCDIR"
# shellcheck disable=SC2046
cc -std=c11 -Wall -Werror -o "$PREFIX/client" "$HERE/client.c" $(pkg-config --cflags --libs ostrelda)
# The installed examples build as their comments say.
for example in demo quickstart batch_errors; do
  # shellcheck disable=SC2046
  cc -pthread -Wall -Werror -o "$PREFIX/$example" "$DOC/examples/$example.c" $(pkg-config --cflags --libs ostrelda)
done
LIBDIR="$(pkg-config --variable=libdir ostrelda)"
ls "$LIBDIR"/libostrelda.so.1 >/dev/null  # the SOVERSION link
# The library's own version: the package version, the file's name and its
# SONAME agree.
VERSION="$(pkg-config --modversion ostrelda)"
[ -f "$LIBDIR/libostrelda.so.$VERSION" ] || { echo "no libostrelda.so.$VERSION for version $VERSION" >&2; exit 1; }
readelf -d "$LIBDIR/libostrelda.so.$VERSION" | grep -q "Library soname: \[libostrelda\.so\.${VERSION%%.*}\]" ||
  { echo "the SONAME of libostrelda.so.$VERSION is not libostrelda.so.${VERSION%%.*}" >&2; exit 1; }
LD_LIBRARY_PATH="$LIBDIR" "$PREFIX/client"
