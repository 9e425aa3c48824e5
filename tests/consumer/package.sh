#!/usr/bin/env bash
# Package test: builds the Debian package and the tar archive of a built tree with cpack and
# checks what they hold (library, headers under include/diskcache, CMake package, pkg-config
# module, dcache and its man page, and in the Debian package its copyright and changelog;
# nothing else), the package's version, dependencies and ldconfig trigger, that lintian finds no
# error in it, and that the dcache of the archive, unpacked anywhere, starts and finds the
# library beside it. Then, as root, it installs the Debian package with dpkg, builds the
# consumer host against it (find_package and pkg-config, with nothing but the system's paths)
# and runs it, removes the package and checks that nothing of it is left, the loader's cache
# included. Without root, or with the package already installed on this machine, that part is
# skipped with the reason.
#
#   package.sh --build-dir DIR --source-dir DIR --cmake CMAKE --cxx CXX --cpack CPACK
#              --version VERSION
set -euo pipefail

usage() {
    echo "usage: package.sh --build-dir DIR --source-dir DIR --cmake CMAKE --cxx CXX" \
        "--cpack CPACK --version VERSION" >&2
    exit 2
}
build_dir="" source_dir="" cmake="" cxx="" cpack="" version=""
while [ $# -gt 0 ]; do
    [ $# -ge 2 ] || usage
    case "$1" in
        --build-dir) build_dir="$2" ;;
        --source-dir) source_dir="$2" ;;
        --cmake) cmake="$2" ;;
        --cxx) cxx="$2" ;;
        --cpack) cpack="$2" ;;
        --version) version="$2" ;;
        *) usage ;;
    esac
    shift 2
done
[ -n "$build_dir" ] && [ -n "$source_dir" ] && [ -n "$cmake" ] && [ -n "$cxx" ] &&
    [ -n "$cpack" ] && [ -n "$version" ] || usage
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
for tool in dpkg-deb dpkg-shlibdeps lintian; do
    command -v "$tool" >/dev/null || fail "$tool not found; run scripts/deps.sh"
done
package=objectstore-diskcache
work="$(mktemp -d "${TMPDIR:-/tmp}/dcpackage.XXXXXX")"
installed=0
cleanup() {
    # A run that failed between install and removal must not leave the package behind.
    if [ "$installed" = 1 ]; then dpkg -r "$package" >/dev/null 2>&1 || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

"$cpack" --config "$build_dir/CPackConfig.cmake" -G "DEB;TGZ" -B "$work/out" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; fail "cpack failed"; }
deb="$(ls "$work"/out/*.deb)"
tgz="$(ls "$work"/out/*.tar.gz)"

# The files every package must hold, relative to its prefix; nothing outside these folders.
# The Debian package holds the man page compressed, and its copyright and changelog.
expected="bin/dcache
include/diskcache/diskcache.h
include/diskcache/diskcacheVersion.h
include/diskcache/platform/platform.h
include/diskcache/support/config.h
lib/cmake/ObjectStoreDiskCache/ObjectStoreDiskCacheConfig.cmake
lib/cmake/ObjectStoreDiskCache/ObjectStoreDiskCacheConfigVersion.cmake
lib/libdiskcache.so
lib/libdiskcache.so.0
lib/pkgconfig/objectstore-diskcache.pc"
deb_expected="$expected
share/doc/$package/changelog.gz
share/doc/$package/copyright
share/man/man1/dcache.1.gz"
tgz_expected="$expected
share/man/man1/dcache.1"
check_files() {
    local what="$1" list="$2" wanted="$3" file
    while IFS= read -r file; do
        grep -qx "$file" <<<"$list" || fail "$what lacks $file"
    done <<<"$wanted"
    local stray
    stray="$(grep -v -e '^bin/dcache$' -e '^include/diskcache/' -e '^lib/cmake/ObjectStoreDiskCache/' \
        -e '^lib/libdiskcache\.so' -e '^lib/pkgconfig/objectstore-diskcache\.pc$' \
        -e '^share/man/man1/dcache\.1\(\.gz\)\?$' -e "^share/doc/$package/" <<<"$list" || true)"
    [ -z "$stray" ] || fail "$what holds files it should not: $stray"
}

echo "== $(basename "$deb")"
[ "$(dpkg-deb -f "$deb" Package)" = "$package" ] || fail "wrong package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] ||
    fail "the package's version is $(dpkg-deb -f "$deb" Version), not $version"
dpkg-deb -f "$deb" Maintainer | grep -q '<[^ >]*@[^ >]*>$' ||
    fail "the package's maintainer has no address: $(dpkg-deb -f "$deb" Maintainer)"
depends="$(dpkg-deb -f "$deb" Depends)"
names="$(tr ',' '\n' <<<"$depends" | awk '{ print $1 }')"
for dependency in libc6 libstdc++6 libboost-dev; do
    grep -qxF "$dependency" <<<"$names" || fail "Depends lacks $dependency: $depends"
done
deb_files="$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sed -n 's,^\./usr/,,p')"
check_files "the Debian package" "$deb_files" "$deb_expected"
dpkg-deb -I "$deb" triggers 2>/dev/null | grep -qx 'activate-noawait ldconfig' ||
    fail "the package has no ldconfig trigger (activate-noawait ldconfig)"
for script in postinst postrm; do
    ! dpkg-deb -I "$deb" "$script" >/dev/null 2>&1 ||
        fail "the package has a $script: the ldconfig trigger should be its only hook"
done
dpkg-deb -x "$deb" "$work/deb"
zcat "$work/deb/usr/share/doc/$package/changelog.gz" | head -n 1 |
    grep -q "^$package ($version) " || fail "the package's changelog does not begin with $version"
zcat "$work/deb/usr/share/man/man1/dcache.1.gz" | grep -q '^\.TH DCACHE "1" .*"dcache '"$version"'"' ||
    fail "the package's man page is not dcache(1) of version $version"

# Errors fail the test; the warnings are listed (the ones that stay are in docs/API.md's
# packaging notes: one package holds the library and its development files).
echo "== lintian"
lintian --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1 || true
cat "$work/lintian.log"
if grep -q '^E: ' "$work/lintian.log"; then
    fail "lintian finds errors in the package"
fi

echo "== $(basename "$tgz")"
top="$(basename "$tgz" .tar.gz)"  # the archive's one top folder
check_files "the tar archive" "$(tar -tzf "$tgz" | grep -v '/$' | sed -n "s,^$top/,,p")" \
    "$tgz_expected"
mkdir "$work/tgz"
tar -C "$work/tgz" -xzf "$tgz"
out="$(env -u LD_LIBRARY_PATH "$work/tgz/$top/bin/dcache" --version)" ||
    fail "the archived dcache does not start: $out"
grep -qx "libdiskcache $version" <<<"$out" || fail "the archived dcache says '$out'"

# Installs the package, builds and runs a host against it, removes it.
install_test() {
    if [ "$(id -u)" -ne 0 ]; then
        echo "SKIP install: dpkg -i needs root"
        return
    fi
    if dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null | grep -qx installed; then
        echo "SKIP install: $package is installed on this machine; the test would replace it"
        return
    fi
    # One install at a time on this machine, whichever tree it comes from; dpkg refuses to run
    # beside another dpkg or apt, so a busy lock is waited out a while.
    exec 9>/tmp/objectstore-diskcache-package-test.lock
    flock -w 600 9 || fail "another package test holds its lock for 10 minutes"
    echo "== dpkg -i"
    installed=1
    local tries=0
    until dpkg -i "$deb" >"$work/dpkg.log" 2>&1; do
        tries=$((tries + 1))
        grep -q 'lock' "$work/dpkg.log" && [ "$tries" -lt 60 ] ||
            { cat "$work/dpkg.log" >&2; fail "dpkg -i failed"; }
        sleep 2
    done
    ldconfig -p | grep -q 'libdiskcache\.so\.0 ' ||
        fail "the loader's cache does not know libdiskcache.so.0: the ldconfig trigger did not run"
    out="$(env -u LD_LIBRARY_PATH /usr/bin/dcache --version)" ||
        fail "the installed dcache does not start: $out"
    grep -qx "libdiskcache $version" <<<"$out" || fail "the installed dcache says '$out'"
    man -w dcache 2>/dev/null | grep -q '^/usr/share/man/man1/dcache\.1\.gz$' ||
        ! command -v man >/dev/null || fail "man does not find dcache(1): $(man -w dcache 2>&1)"

    mkdir -p "$work/src" "$work/tmp"
    cp "$source_dir/CMakeLists.txt" "$source_dir/main.cpp" "$work/src/"
    run_host() {
        local binary="$1" output
        output="$(TMPDIR="$work/tmp" env -u LD_LIBRARY_PATH "$binary")" ||
            fail "$binary exited with status $?"
        grep -qx "consumer ok" <<<"$output" || fail "$binary printed '$output'"
        grep -qx "version $version $version" <<<"$output" ||
            fail "$binary: headers and library should both be version $version: '$output'"
        echo "$binary: consumer ok"
    }
    echo "== a host against the installed package: find_package"
    "$cmake" -S "$work/src" -B "$work/host" -DDISKCACHE_EXPECTED_VERSION="$version" \
        -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
    "$cmake" --build "$work/host" >/dev/null
    run_host "$work/host/consumer"
    echo "== a host against the installed package: pkg-config"
    read -r -a flags <<<"$(env -u PKG_CONFIG_PATH pkg-config --cflags --libs $package)"
    "$cxx" -std=c++17 -Wall -Wextra -Wpedantic -Werror "$work/src/main.cpp" \
        -o "$work/pc-host" "${flags[@]}"
    run_host "$work/pc-host"

    echo "== dpkg -r"
    dpkg -r "$package" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -r failed"; }
    installed=0
    local status left=""
    status="$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)"
    [ -z "$status" ] || [ "$status" = not-installed ] ||
        fail "after dpkg -r the package is '$status', not gone"
    while IFS= read -r file; do
        [ -e "/usr/$file" ] || [ -L "/usr/$file" ] && left="$left /usr/$file"
    done <<<"$deb_files"
    for dir in /usr/include/diskcache /usr/lib/cmake/ObjectStoreDiskCache "/usr/share/doc/$package"; do
        [ -e "$dir" ] && left="$left $dir"
    done
    [ -z "$left" ] || fail "dpkg -r left:$left"
    ! ldconfig -p | grep -q 'libdiskcache\.so' ||
        fail "the loader's cache still names libdiskcache after the removal"
}
install_test
echo "package test passed"
