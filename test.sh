#!/usr/bin/env bash
# Builds everything into build/ (with the settings of scripts/configure.sh, which ./build.sh
# shares) and runs every test, in parallel. Exits with ctest's status.
set -euo pipefail
cd "$(dirname "$0")"

scripts/configure.sh
cmake --build build -j"$(nproc)"
status=0
ctest --test-dir build --output-on-failure -j"$(nproc)" || status=$?
exit "$status"
