#!/usr/bin/env bash
# Builds the library, its tests, the example host and the dcache command into build/, then runs
# the embedded default of `dcache bench`: a mixed workload on temporary volumes, about 20 s.
set -euo pipefail
cd "$(dirname "$0")"

scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDISKCACHE_WERROR=OFF
cmake --build build -j"$(nproc)"
build/tools/dcache bench
