#!/usr/bin/env bash
# Subproject test: builds the consumer host with the library as part of its own build, by
# add_subdirectory from the source tree or by FetchContent from an archive of it, and runs it.
# The host's CMakeLists.txt checks that the library added nothing but its own target.
#
#   subproject.sh --route add_subdirectory|FetchContent --source-root DIR --cmake CMAKE --cxx CXX
set -euo pipefail

usage() {
    echo "usage: subproject.sh --route add_subdirectory|FetchContent --source-root DIR" \
        "--cmake CMAKE --cxx CXX" >&2
    exit 2
}
route="" source_root="" cmake="" cxx=""
while [ $# -gt 0 ]; do
    [ $# -ge 2 ] || usage
    case "$1" in
        --route) route="$2" ;;
        --source-root) source_root="$2" ;;
        --cmake) cmake="$2" ;;
        --cxx) cxx="$2" ;;
        *) usage ;;
    esac
    shift 2
done
[ -n "$route" ] && [ -n "$source_root" ] && [ -n "$cmake" ] && [ -n "$cxx" ] || usage

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
work="$(mktemp -d "${TMPDIR:-/tmp}/dcsubproject.XXXXXX")"
trap 'rm -rf "$work"' EXIT
here="$(cd "$(dirname "$0")" && pwd)"

source="$source_root"
if [ "$route" = FetchContent ]; then
    # What a download would bring: the tracked sources, without build trees or git's files.
    source="$work/diskcache-src.tar.gz"
    tar -C "$source_root" --exclude='./build*' --exclude='./.git' --exclude='./out' \
        --transform 's,^\.,diskcache,' -czf "$source" .
fi

echo "== configure the host ($route)"
"$cmake" -S "$here/subproject" -B "$work/build" -DDISKCACHE_ROUTE="$route" \
    -DDISKCACHE_SOURCE="$source" -DCMAKE_CXX_COMPILER="$cxx" >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log" >&2; fail "the host does not configure with $route"; }
echo "== build the host"
"$cmake" --build "$work/build" --parallel 4 >"$work/build.log" 2>&1 ||
    { tail -50 "$work/build.log" >&2; fail "the host does not build with $route"; }
mkdir "$work/tmp"
output="$(TMPDIR="$work/tmp" env -u LD_LIBRARY_PATH "$work/build/host")" ||
    fail "the host exited with status $?: $output"
grep -qx "consumer ok" <<<"$output" || fail "the host printed '$output', not 'consumer ok'"
echo "subproject test passed ($route)"
