#!/usr/bin/env bash
# Package test: builds the Debian package and the tar archive of a built tree with cpack and
# checks what they hold (library, headers under include/diskcache, CMake package, pkg-config
# module, dcache and its man page, nothing else), the package's version and dependencies, and
# that the dcache of each, unpacked anywhere, starts and finds the library beside it.
#
#   package.sh --build-dir DIR --cpack CPACK --version VERSION
set -euo pipefail

usage() {
    echo "usage: package.sh --build-dir DIR --cpack CPACK --version VERSION" >&2
    exit 2
}
build_dir="" cpack="" version=""
while [ $# -gt 0 ]; do
    [ $# -ge 2 ] || usage
    case "$1" in
        --build-dir) build_dir="$2" ;;
        --cpack) cpack="$2" ;;
        --version) version="$2" ;;
        *) usage ;;
    esac
    shift 2
done
[ -n "$build_dir" ] && [ -n "$cpack" ] && [ -n "$version" ] || usage
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
for tool in dpkg-deb dpkg-shlibdeps; do
    command -v "$tool" >/dev/null || fail "$tool not found; run scripts/deps.sh"
done
work="$(mktemp -d "${TMPDIR:-/tmp}/dcpackage.XXXXXX")"
trap 'rm -rf "$work"' EXIT

"$cpack" --config "$build_dir/CPackConfig.cmake" -G "DEB;TGZ" -B "$work/out" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; fail "cpack failed"; }
deb="$(ls "$work"/out/*.deb)"
tgz="$(ls "$work"/out/*.tar.gz)"

# The files every package must hold, relative to its prefix; nothing outside these folders.
expected="bin/dcache
include/diskcache/diskcache.h
include/diskcache/diskcacheVersion.h
include/diskcache/platform/platform.h
include/diskcache/support/config.h
lib/cmake/ObjectStoreDiskCache/ObjectStoreDiskCacheConfig.cmake
lib/cmake/ObjectStoreDiskCache/ObjectStoreDiskCacheConfigVersion.cmake
lib/libdiskcache.so
lib/libdiskcache.so.0
lib/pkgconfig/objectstore-diskcache.pc
share/man/man1/dcache.1"
check_files() {
    local what="$1" list="$2" file
    while IFS= read -r file; do
        grep -qx "$file" <<<"$list" || fail "$what lacks $file"
    done <<<"$expected"
    local stray
    stray="$(grep -v -e '^bin/dcache$' -e '^include/diskcache/' -e '^lib/cmake/ObjectStoreDiskCache/' \
        -e '^lib/libdiskcache\.so' -e '^lib/pkgconfig/objectstore-diskcache\.pc$' \
        -e '^share/man/man1/dcache\.1$' <<<"$list" || true)"
    [ -z "$stray" ] || fail "$what holds files it should not: $stray"
}

echo "== $(basename "$deb")"
[ "$(dpkg-deb -f "$deb" Package)" = objectstore-diskcache ] || fail "wrong package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] ||
    fail "the package's version is $(dpkg-deb -f "$deb" Version), not $version"
depends="$(dpkg-deb -f "$deb" Depends)"
names="$(tr ',' '\n' <<<"$depends" | awk '{ print $1 }')"
for dependency in libc6 libstdc++6 libboost-dev; do
    grep -qxF "$dependency" <<<"$names" || fail "Depends lacks $dependency: $depends"
done
check_files "the Debian package" \
    "$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sed -n 's,^\./usr/,,p')"
dpkg-deb -x "$deb" "$work/deb"
out="$(env -u LD_LIBRARY_PATH "$work/deb/usr/bin/dcache" --version)" ||
    fail "the packaged dcache does not start: $out"
grep -qx "libdiskcache $version" <<<"$out" || fail "the packaged dcache says '$out'"

echo "== $(basename "$tgz")"
top="$(basename "$tgz" .tar.gz)"  # the archive's one top folder
check_files "the tar archive" "$(tar -tzf "$tgz" | grep -v '/$' | sed -n "s,^$top/,,p")"
mkdir "$work/tgz"
tar -C "$work/tgz" -xzf "$tgz"
out="$(env -u LD_LIBRARY_PATH "$work/tgz/$top/bin/dcache" --version)" ||
    fail "the archived dcache does not start: $out"
grep -qx "libdiskcache $version" <<<"$out" || fail "the archived dcache says '$out'"
echo "package test passed"
