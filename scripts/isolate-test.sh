#!/usr/bin/env bash
# Runs one test process (the command in "$@") in a private scratch directory: TMPDIR and the
# working directory point into it, and it is unmounted and removed when the process ends.
# ctest starts one of these per test case, many at once, so nothing here may be shared.
set -u

base="${TMPDIR:-/tmp}"
scratch="$(mktemp -d "${base%/}/dctest.XXXXXX")" || {
    echo "isolate-test: cannot create a scratch directory under $base" >&2
    exit 1
}

# A case that fails or crashes may leave a tmpfs mounted inside its scratch directory; unmount
# those, deepest first, so removing the directory never reaches into another file system.
cleanup() {
    local mounts
    mounts="$(awk -v d="$scratch" '$2 == d || index($2, d "/") == 1 { print $2 }' \
        /proc/self/mounts 2>/dev/null | sort -r)"
    local m
    for m in $mounts; do
        umount -l "$m" 2>/dev/null || true
    done
    rm -rf --one-file-system "$scratch"
}

trap 'cleanup; exit 130' INT
trap 'cleanup; exit 143' TERM HUP

# The operator's registry file must not change what the tests see; tests that need one set it.
unset DISKCACHE_REGISTRY_FILE
export TMPDIR="$scratch"

program="$1"
shift
# Resolve the program before changing directory, in case it was given relative to the build.
case "$program" in
    */*) program="$(cd "$(dirname "$program")" && pwd)/$(basename "$program")" ;;
esac

(cd "$scratch" && exec "$program" "$@")
status=$?
cleanup
exit "$status"
