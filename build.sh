#!/usr/bin/env bash
# Builds the library, its tests, the example hosts and the dcache command into build/ (with the
# settings of scripts/configure.sh, which ./test.sh shares), then runs the embedded default of
# `dcache bench`: a mixed workload on temporary volumes, about 20 s.
set -euo pipefail
cd "$(dirname "$0")"

scripts/configure.sh
cmake --build build -j"$(nproc)"
build/tools/dcache bench
