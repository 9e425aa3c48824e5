#!/usr/bin/env bash
# Builds the library, its tests and the example host into build/, then runs the example host.
set -euo pipefail
cd "$(dirname "$0")"

scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDISKCACHE_WERROR=OFF
cmake --build build -j"$(nproc)"
build/examples/dc_example_host
