#!/usr/bin/env bash
# Builds everything into build/ with warnings as errors and runs every test, in parallel.
# Exits with ctest's status.
set -euo pipefail
cd "$(dirname "$0")"

scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDISKCACHE_WERROR=ON
cmake --build build -j"$(nproc)"
status=0
ctest --test-dir build --output-on-failure -j"$(nproc)" || status=$?
exit "$status"
