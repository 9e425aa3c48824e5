#!/usr/bin/env bash
# Makes sure the Debian packages the benchmark suite needs are installed, beside those of
# scripts/deps.sh: Google Benchmark and the stores it compares against (SQLite, RocksDB, LMDB).
# As root it installs what is missing; otherwise it prints the command to run and fails.
set -euo pipefail
exec "$(dirname "$0")/deps.sh" libbenchmark-dev libsqlite3-dev librocksdb-dev liblmdb-dev \
    findutils util-linux
