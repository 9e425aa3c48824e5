#!/usr/bin/env bash
# Exports test: the shared library exports what its installed headers declare and nothing else.
# Every symbol `nm -DC` lists as defined must belong to a name (a class, a function, a variable)
# that an installed header declares, and a member's class must be defined there, not only named;
# an internal helper that shows (openTimed, isSafeGuid, ...) fails the test with its name. Instantiations of the standard library's and Boost's templates
# are left out: every program that uses them with the public types makes the same copies.
#
#   exports.sh --library LIB --include-dir DIR --nm NM
set -euo pipefail

usage() {
    echo "usage: exports.sh --library LIB --include-dir DIR --nm NM" >&2
    exit 2
}
library="" include_dir="" nm=""
while [ $# -gt 0 ]; do
    [ $# -ge 2 ] || usage
    case "$1" in
        --library) library="$2" ;;
        --include-dir) include_dir="$2" ;;
        --nm) nm="$2" ;;
        *) usage ;;
    esac
    shift 2
done
[ -n "$library" ] && [ -n "$include_dir" ] && [ -n "$nm" ] || usage

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# A public header that forgets the bracket exports nothing of its own, and a host that calls it
# fails to link; those that hold no declarations of their own (only includes or macros) need none.
while IFS= read -r header; do
    case "$(basename "$header")" in platform.h | export.h | threadSafety.h) continue ;; esac
    grep -q '^DISKCACHE_EXPORT_BEGIN$' "$header" ||
        fail "${header#"$include_dir/"} has no DISKCACHE_EXPORT_BEGIN (platform/export.h)"
done < <(find "$include_dir" -name '*.h' | sort)

# The words of the installed headers without their comments: a name only mentioned in a comment
# is not declared.
declared="$(find "$include_dir" -name '*.h' -exec cat {} + | sed -e 's://.*$::' |
    grep -oE '[A-Za-z_][A-Za-z0-9_]*' | sort -u)"

symbols="$("$nm" -DC --defined-only "$library" | sed -E 's/^[0-9a-f]* *[A-Za-z] //')"
[ -n "$symbols" ] || fail "$nm lists no symbols in $library"
grep -q '^ObjectStore::DiskCache::init(' <<<"$symbols" ||
    fail "$library does not export DiskCache::init; is this the library?"

# The name a symbol belongs to: without "vtable for" and the like, template arguments, the
# parameter list and a return type, then its first component below ObjectStore.
owners="$(sed -E -e 's/^(typeinfo name for|typeinfo for|vtable for|VTT for|guard variable for) //' \
    -e 's/\[abi:[^]]*\]//g' -e ':a' -e 's/<[^<>]*>//g' -e 'ta' -e 's/\(.*$//' \
    -e 's/.* //' <<<"$symbols" |
    grep -vE '^(std|boost|__gnu_cxx|__cxxabiv1)::|^_' |
    sed -E -e 's/^ObjectStore:://' -e 's/::.*$//' | sort -u)"

# A member's class must be defined in an installed header, not only named there: an internal
# class forward-declared inside the export brackets (`class DiskCacheMigrator;`) would export its
# methods while the name shows in some member's type.
defined="$(find "$include_dir" -name '*.h' -exec cat {} + | sed -e 's://.*$::' |
    perl -0777 -ne 'while (/\b(?:class|struct|namespace)\s+(?:[A-Z_]+\s+)*(\w+)\s*(?:final\s*)?(?::[^;{]*)?\{/g) { print "$1\n" }' |
    sort -u)"
members="$(sed -E -e 's/^(typeinfo name for|typeinfo for|vtable for|VTT for|guard variable for) //' \
    -e 's/\[abi:[^]]*\]//g' -e ':a' -e 's/<[^<>]*>//g' -e 'ta' -e 's/\(.*$//' \
    -e 's/.* //' <<<"$symbols" | grep -E '^ObjectStore::[A-Za-z0-9_]+::' |
    sed -E -e 's/^ObjectStore:://' -e 's/::.*$//' | sort -u)"

leaked=""
while IFS= read -r owner; do
    grep -qx -- "$owner" <<<"$declared" || leaked="$leaked $owner"
done <<<"$owners"
while IFS= read -r owner; do
    [ -n "$owner" ] || continue
    grep -qx -- "$owner" <<<"$defined" || leaked="$leaked $owner"
done <<<"$members"
if [ -n "$leaked" ]; then
    for name in $leaked; do
        echo "exported but not declared in an installed header: $name" >&2
        grep -E "(^|[^A-Za-z0-9_])$name([^A-Za-z0-9_]|$)" <<<"$symbols" | sed 's/^/    /' >&2
    done
    fail "the library exports internal names:$leaked"
fi
echo "exports ok: $(wc -l <<<"$symbols") symbols of $(wc -l <<<"$owners") public names"
