#!/usr/bin/env bash
# Install test: installs a built tree into a scratch prefix, then builds and runs the consumer
# host against it twice - through find_package(ObjectStoreDiskCache) and through pkg-config, as
# the API guide (docs/API.md) shows it - from a copy of its sources, so nothing of the source or
# build tree is on its include path. The CMake host is also installed and run from there, which
# fails without the run path the guide tells a host to keep. Every installed header must compile
# on its own under -Wpedantic, and the installed programs must run with no LD_LIBRARY_PATH,
# finding the library from where they lie.
set -euo pipefail

usage() {
    echo "usage: run.sh --build-dir DIR --source-dir DIR --cmake CMAKE --cxx CXX" \
        "--pkg-config PKGCONFIG --version VERSION [--config CONFIG]" >&2
    exit 2
}

build_dir="" source_dir="" cmake="" cxx="" pkg_config="" version="" config=""
while [ $# -gt 0 ]; do
    [ $# -ge 2 ] || usage
    case "$1" in
        --build-dir) build_dir="$2" ;;
        --source-dir) source_dir="$2" ;;
        --cmake) cmake="$2" ;;
        --cxx) cxx="$2" ;;
        --pkg-config) pkg_config="$2" ;;
        --version) version="$2" ;;
        --config) config="$2" ;;
        *) usage ;;
    esac
    shift 2
done
[ -n "$build_dir" ] && [ -n "$source_dir" ] && [ -n "$cmake" ] && [ -n "$cxx" ] &&
    [ -n "$version" ] || usage
if ! [ -x "$pkg_config" ]; then
    echo "FAIL: pkg-config not found ('$pkg_config'); run scripts/deps.sh" >&2
    exit 1
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/dcconsumer-test.XXXXXX")"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
mkdir -p "$work/src" "$work/tmp"
cp "$source_dir/CMakeLists.txt" "$source_dir/main.cpp" "$work/src/"

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Runs one consumer binary as a host would, with no LD_LIBRARY_PATH (it finds the library by its
# run path), and checks what it says and that it cleaned up after itself.
run_consumer() {
    local binary="$1" output
    output="$(TMPDIR="$work/tmp" env -u LD_LIBRARY_PATH "$binary")" ||
        fail "$binary exited with status $?"
    # The library may print its own lines (the LRU index reports its size when destroyed).
    grep -qx "consumer ok" <<<"$output" || fail "$binary printed '$output', not 'consumer ok'"
    grep -qx "version $version $version" <<<"$output" ||
        fail "$binary: headers and library should both be version $version: '$output'"
    [ -z "$(ls -A "$work/tmp")" ] || fail "$binary left files behind: $(ls -A "$work/tmp")"
    echo "$binary: consumer ok"
}

echo "== install into $prefix"
config_args=()
[ -n "$config" ] && config_args=(--config "$config")
"$cmake" --install "$build_dir" --prefix "$prefix" "${config_args[@]}" >/dev/null

# An installed package that points back at the trees it was built from works only on this
# machine, and only until those trees move.
src_root="$(cd "$source_dir/../.." && pwd)"
build_root="$(cd "$build_dir" && pwd)"
if grep -rIl -e "$src_root/" -e "$build_root" "$prefix" >/dev/null; then
    fail "installed files refer to the source or build tree: $(grep -rIl -e "$src_root/" \
        -e "$build_root" "$prefix" | tr '\n' ' ')"
fi

# Every header lies in the project's own folder, and each compiles on its own in a strict host.
[ "$(ls "$prefix/include")" = "diskcache" ] ||
    fail "the headers should all lie under include/diskcache, not: $(ls "$prefix/include")"
[ -f "$prefix/include/diskcache/diskcache.h" ] || fail "include/diskcache/diskcache.h is missing"
echo "== each installed header under -Wall -Wextra -Wpedantic"
while IFS= read -r header; do
    name="${header#"$prefix/include/"}"
    printf '#include "%s"\n' "$name" |
        "$cxx" -std=c++17 -Wall -Wextra -Wpedantic -Werror -fsyntax-only -I"$prefix/include" \
            -x c++ - || fail "$name does not compile on its own under -Wpedantic"
done < <(find "$prefix/include" -name '*.h' | sort)

# The installed command finds the installed library relative to itself.
dcache_version="$(env -u LD_LIBRARY_PATH "$prefix/bin/dcache" --version)" ||
    fail "the installed dcache does not start: $dcache_version"
grep -qx "dcache $version" <<<"$dcache_version" ||
    fail "dcache --version should say 'dcache $version': '$dcache_version'"
grep -qx "libdiskcache $version" <<<"$dcache_version" ||
    fail "dcache --version should name the library's version $version: '$dcache_version'"

# The man page is installed, is of this version and has a section for every subcommand.
manpage="$prefix/share/man/man1/dcache.1"
[ -f "$manpage" ] || fail "no man page at share/man/man1/dcache.1"
grep -q '^\.TH DCACHE "1" .*"dcache '"$version"'"' "$manpage" ||
    fail "the man page's heading does not name dcache $version: $(grep '^\.TH' "$manpage")"
commands="$(env -u LD_LIBRARY_PATH "$prefix/bin/dcache" --help |
    awk 'tolower($0) ~ /commands:$/ { on = 1; next } on && /^[^ ]/ { on = 0 }
         on && /^  [a-z]/ { print $1 }')"
[ -n "$commands" ] || fail "dcache --help lists no subcommands"
for command in $commands; do
    grep -q "^\.SS \"dcache $command\"" "$manpage" ||
        fail "the man page has no section for dcache $command"
done

# The library directory as installed: lib, or lib64 on some systems.
pc_dirs="$(printf '%s:' "$prefix"/lib*/pkgconfig)"
export PKG_CONFIG_PATH="${pc_dirs%:}${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"
"$pkg_config" --exists objectstore-diskcache || fail "pkg-config cannot find objectstore-diskcache"
[ "$("$pkg_config" --modversion objectstore-diskcache)" = "$version" ] ||
    fail "the .pc file's version is $("$pkg_config" --modversion objectstore-diskcache), not $version"
libdir="$("$pkg_config" --variable=libdir objectstore-diskcache)"
[ -e "$libdir/libdiskcache.so" ] || fail "pkg-config libdir $libdir has no libdiskcache.so"

echo "== find_package consumer"
build_type=()
[ -n "$config" ] && build_type=(-DCMAKE_BUILD_TYPE="$config")
"$cmake" -S "$work/src" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" \
    -DDISKCACHE_EXPECTED_VERSION="$version" -DCMAKE_CXX_COMPILER="$cxx" "${build_type[@]}" \
    >/dev/null
"$cmake" --build "$work/cmake-build" >/dev/null
run_consumer "$work/cmake-build/consumer"

# Installed, the host keeps only the run path it asked for: without one it exits 127.
echo "== find_package consumer, installed"
"$cmake" --install "$work/cmake-build" --prefix "$work/host-prefix" "${config_args[@]}" >/dev/null
run_consumer "$work/host-prefix/bin/consumer"

# As docs/API.md shows it: the run path comes from the module's libdir.
echo "== pkg-config consumer"
read -r -a flags <<<"$("$pkg_config" --cflags --libs objectstore-diskcache)"
"$cxx" -std=c++17 -Wall -Wextra -Wpedantic -Werror "$work/src/main.cpp" -o "$work/pc-consumer" \
    "${flags[@]}" -Wl,-rpath,"$libdir"
run_consumer "$work/pc-consumer"

# The uninstall target takes away every installed file and the project's own folders.
echo "== uninstall"
"$cmake" --build "$build_dir" --target uninstall >/dev/null || fail "the uninstall target failed"
left="$(find "$prefix" ! -type d)"
[ -z "$left" ] || fail "uninstall left files behind: $left"
[ ! -e "$prefix/include/diskcache" ] || fail "uninstall left include/diskcache behind"
echo "consumer install test passed"
