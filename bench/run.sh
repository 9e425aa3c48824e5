#!/usr/bin/env bash
# Reproduces the performance table: installs the benchmark packages, builds the suite in
# Release into build-bench/, runs every workload (the library, the system-call floor, SQLite,
# RocksDB and LMDB on tmpfs and on the build disk), the hot-path pairs (library against the
# floor, alternately, on one tmpfs), the LRU figures and the 1,000,000-file rescan and sweep,
# and prints the report (Markdown) on standard output.
#
#   bench/run.sh [--quick] [--pairs] [--json FILE] [--no-scan] [--keep-scratch]
#                [-- dc_bench flags]
#
#   --quick         a much smaller run (a tenth of the operations, 2 repetitions, 1 and all
#                   threads, the rescan and sweep once over 20,000 files; the pairs in batches
#                   of a third, 3 rounds): a few minutes once built
#   --pairs         only the hot-path pairs: five operations against the floor at 1, 4 and
#                   all threads (under a minute with --quick)
#   --json FILE     also write the report as JSON
#   --no-scan       skip the rescan and sweep over 1,000,000 files (minutes, ~5 GB of disk)
#   --keep-scratch  leave build-bench/scratch (the scan tree is then reused by the next run)
#   -h, --help      print this text
#
# Needs root: the tmpfs volumes are mounted with mount(2) and the disk runs drop the page
# cache. The tmpfs volumes are unmounted and the scratch files removed on every way out.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=()
pairs=()
json=()
scan=()
keep=0
extra=()
while [ $# -gt 0 ]; do
    case "$1" in
        --quick) quick=(--quick) ;;
        --pairs) pairs=(--pairs) ;;
        --json)
            [ $# -ge 2 ] || { echo "run.sh: --json needs a file" >&2; exit 2; }
            json=(--json "$(realpath -m "$2")")
            shift
            ;;
        --no-scan) scan=(--no-scan) ;;
        --keep-scratch) keep=1 ;;
        -h|--help) sed -e '1d' -e '/^#/!q' -e 's/^# \{0,1\}//' "$0" | sed '$d'; exit 0 ;;
        --) shift; extra=("$@"); break ;;
        *) echo "run.sh: unknown option $1" >&2; exit 2 ;;
    esac
    shift
done

if [ "$(id -u)" -ne 0 ]; then
    echo "run.sh: needs root (tmpfs mounts, dropping the page cache)" >&2
    exit 1
fi

scripts/bench-deps.sh >&2
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DDISKCACHE_BUILD_BENCH=ON \
    -DDISKCACHE_BUILD_TESTS=OFF -DDISKCACHE_BUILD_EXAMPLES=OFF >&2
cmake --build build-bench -j"$(( $(nproc) < 8 ? $(nproc) : 8 ))" >&2

scratch="$PWD/build-bench/scratch"
cleanup() {
    # dc_bench unmounts its tmpfs volumes itself; this catches a run that was killed.
    for m in "$scratch"/tmpfs/vol1 "$scratch"/tmpfs/vol2 "$scratch"/pairs; do
        if mountpoint -q "$m" 2>/dev/null; then umount -l "$m" || true; fi
    done
    if [ "$keep" -eq 0 ]; then rm -rf "$scratch"; fi
}
trap cleanup EXIT INT TERM

mkdir -p "$scratch"
scan_keep=()
[ "$keep" -eq 1 ] && scan_keep=(--keep-scan-tree)
build-bench/bench/dc_bench --scratch "$scratch" "${quick[@]}" "${pairs[@]}" "${json[@]}" \
    "${scan[@]}" "${scan_keep[@]}" --benchmark_color=false "${extra[@]}"
echo "Reproduce with: bench/run.sh ${quick[*]} ${pairs[*]} ${scan[*]}" >&2
