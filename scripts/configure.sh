#!/usr/bin/env bash
# Installs the missing build packages (scripts/deps.sh) and configures build/ with the one
# setting that ./build.sh and ./test.sh share, so that running one after the other rebuilds
# nothing: RelWithDebInfo, warnings as errors. On a compiler newer than Debian 12's, which may
# warn where g++ 12 does not, DISKCACHE_WERROR=OFF in the environment turns the errors off.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDISKCACHE_WERROR="${DISKCACHE_WERROR:-ON}"
