#!/usr/bin/env bash
# Subproject test: builds the consumer host with the library as part of its own build, by
# add_subdirectory from the source tree or by FetchContent from an archive of it, and runs it.
# The host's CMakeLists.txt checks that the library added nothing but its own target.
# Route readme builds a host from the README's FetchContent snippet as a reader pastes it, with
# only the placeholder repository address replaced by a local repository whose main is the
# source tree's HEAD (committed work only); it is skipped (exit 77) outside a git clone.
#
#   subproject.sh --route add_subdirectory|FetchContent|readme --source-root DIR --cmake CMAKE
#       --cxx CXX
set -euo pipefail

usage() {
    echo "usage: subproject.sh --route add_subdirectory|FetchContent|readme --source-root DIR" \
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

host_dir="$here/subproject" binary=host
source="$source_root"
if [ "$route" = FetchContent ]; then
    # What a download would bring: the tracked sources, without build trees or git's files.
    source="$work/diskcache-src.tar.gz"
    tar -C "$source_root" --exclude='./build*' --exclude='./.git' --exclude='./out' \
        --transform 's,^\.,diskcache,' -czf "$source" .
elif [ "$route" = readme ]; then
    if ! command -v git >/dev/null || ! git -C "$source_root" rev-parse HEAD >/dev/null 2>&1; then
        echo "SKIP: $source_root is not a git clone (or git is missing): no HEAD to fetch"
        exit 77
    fi
    placeholder="https://git.example.com/objectstore/diskcache.git"
    snippet="$(awk '/^```cmake/ { on = 1; block = ""; next }
        on && /^```/ { on = 0; if (block ~ /FetchContent_Declare/) print block; next }
        on { block = block $0 "\n" }' "$source_root/README.md")"
    [ -n "$snippet" ] || fail "README.md shows no cmake block with FetchContent_Declare"
    [ "$(grep -c "$placeholder" <<<"$snippet")" = 1 ] ||
        fail "the README's FetchContent snippet should name $placeholder once: $snippet"
    # A repository as a reader would clone from: its main is this tree's HEAD.
    git init -q --bare "$work/diskcache.git"
    git --git-dir="$work/diskcache.git" fetch -q "$source_root" HEAD:refs/heads/main
    git --git-dir="$work/diskcache.git" symbolic-ref HEAD refs/heads/main
    host_dir="$work/readme-host" binary=myserver
    mkdir "$host_dir"
    {
        echo "cmake_minimum_required(VERSION 3.16)"
        echo "project(ReadmeHost LANGUAGES CXX)"
        echo "add_executable(myserver $here/main.cpp)"
        printf '%s\n' "${snippet//"$placeholder"/"file://$work/diskcache.git"}"
    } >"$host_dir/CMakeLists.txt"
fi

echo "== configure the host ($route)"
"$cmake" -S "$host_dir" -B "$work/build" -DDISKCACHE_ROUTE="$route" \
    -DDISKCACHE_SOURCE="$source" -DCMAKE_CXX_COMPILER="$cxx" >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log" >&2; fail "the host does not configure with $route"; }
echo "== build the host"
"$cmake" --build "$work/build" --parallel 4 >"$work/build.log" 2>&1 ||
    { tail -50 "$work/build.log" >&2; fail "the host does not build with $route"; }
mkdir "$work/tmp"
output="$(TMPDIR="$work/tmp" env -u LD_LIBRARY_PATH "$work/build/$binary")" ||
    fail "the host exited with status $?: $output"
grep -qx "consumer ok" <<<"$output" || fail "the host printed '$output', not 'consumer ok'"
echo "subproject test passed ($route)"
