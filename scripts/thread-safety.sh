#!/usr/bin/env bash
# Builds the library with clang's thread-safety analysis, in build-tsa/, with warnings as
# errors: a member read without the lock that guards it (DC_GUARDED_BY), or a function called
# without the lock it needs (DC_REQUIRES), fails the build. Then compiles each public header
# on its own with clang under -Wall -Wextra -Wpedantic, as a host would include it.
#
#   scripts/thread-safety.sh [target...]   (default: the library)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh clang
build=build-tsa
jobs="${DC_TSA_JOBS:-$(nproc)}"  # a developer sharing the machine may lower it
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(diskcache)

CC=clang CXX=clang++ cmake -S . -B "$build" \
    -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS="-Wthread-safety" \
    -DDISKCACHE_WERROR=ON
for t in "${targets[@]}"; do
    cmake --build "$build" -j"$jobs" --target "$t" -- -k
done

# The copies a host includes, with their "diskcache/..." paths.
include_dir="$build/include"
[ -d "$include_dir/diskcache" ] || { echo "thread-safety: no public headers in $include_dir" >&2; exit 1; }
status=0
while IFS= read -r header; do
    name="${header#"$include_dir/"}"
    echo "#include <$name>" |
        clang++ -std=c++17 -Wall -Wextra -Wpedantic -Wthread-safety -Werror -fsyntax-only \
            -I"$include_dir" -x c++ - || { echo "thread-safety: $name" >&2; status=1; }
done < <(find "$include_dir" -name '*.h' | sort)
exit "$status"
