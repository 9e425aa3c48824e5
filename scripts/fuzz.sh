#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address and undefined-behaviour sanitizers, the
# library included) into build-fuzz/ and runs every target over its seed corpus at the same
# time, each for a bounded time. Fails if any target reports a crash, a leak, a timeout, an
# out-of-memory or a sanitizer error, and prints the reproducer's path. The fuzzer's new corpus
# entries go to a scratch directory under the build tree, never into fuzz/corpus/.
#
#   scripts/fuzz.sh [--ci] [--time SECONDS] [--build-dir DIR] [TARGET...]
#
# --time: seconds each target runs (default 300; --ci: 60). TARGET: a subset of the targets.
# A reproducer is replayed with `build-fuzz/fuzz/<target>_fuzz <file>`; once fixed, copy it into
# fuzz/regressions/<target>/ so the normal test suite keeps replaying it.
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
seconds=300
build="$repo/build-fuzz"
targets=()
while [ $# -gt 0 ]; do
    case "$1" in
        --ci) seconds=60 ;;
        --time) seconds="$2"; shift ;;
        --build-dir) build="$2"; shift ;;
        -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
        -*) echo "fuzz: unknown option $1" >&2; exit 2 ;;
        *) targets+=("$1") ;;
    esac
    shift
done
if [ ${#targets[@]} -eq 0 ]; then
    targets=(segment_image segment_readers volume_files cache_init registry)
fi

# The longest input worth trying per target: a segment with a header and a few sections, a
# handful of volume_info or migrate lines, one registry value.
max_len_of() {
    case "$1" in
        segment_image|segment_readers) echo 1024 ;;
        volume_files|cache_init) echo 512 ;;
        registry) echo 64 ;;
        *) echo 1024 ;;
    esac
}

"$repo/scripts/deps.sh" clang libclang-rt-14-dev

sanitize="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined"
mkdir -p "$build"  # its configure log goes inside it, not beside it at the top of the tree
cmake -S "$repo" -B "$build" \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS="$sanitize -fno-omit-frame-pointer" \
    -DDISKCACHE_BUILD_FUZZ=ON -DDISKCACHE_WERROR=ON \
    -DDISKCACHE_BUILD_TESTS=OFF -DDISKCACHE_BUILD_TOOLS=OFF -DDISKCACHE_BUILD_EXAMPLES=OFF \
    >"$build/configure.log" 2>&1 || { cat "$build/configure.log" >&2; exit 1; }
jobs="${FUZZ_BUILD_JOBS:-6}"
cmake --build "$build" -j "$jobs" --target fuzz_targets

run="$build/fuzz-run"
rm -rf "$run"
mkdir -p "$run"
echo "fuzz: running ${targets[*]} for ${seconds}s each; scratch in $run"

pids=()
for t in "${targets[@]}"; do
    mkdir -p "$run/$t/new" "$run/$t/artifacts" "$run/$t/tmp"
    # The first corpus directory receives what the fuzzer finds; the committed ones are only
    # read. A target without kept crashers has no regressions directory (git keeps none empty).
    seeds=("$repo/fuzz/corpus/$t")
    [ -d "$repo/fuzz/regressions/$t" ] && seeds+=("$repo/fuzz/regressions/$t")
    (cd "$run/$t" && TMPDIR="$run/$t/tmp" exec "$build/fuzz/${t}_fuzz" \
        -max_total_time="$seconds" -max_len="$(max_len_of "$t")" -timeout=10 \
        -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$run/$t/artifacts/" \
        "$run/$t/new" "${seeds[@]}" >"$run/$t/log" 2>&1) &
    pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
    t="${targets[$i]}"
    status=0
    wait "${pids[$i]}" || status=$?
    execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$run/$t/log" | tail -1)"
    rate="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$run/$t/log" | tail -1)"
    found="$(find "$run/$t/artifacts" -type f | sort)"
    if [ "$status" -ne 0 ] || [ -n "$found" ] || grep -q -e '^==[0-9]*==ERROR' -e 'runtime error:' "$run/$t/log"; then
        failed=1
        echo "fuzz: $t FAILED (exit $status); log $run/$t/log" >&2
        grep -m 5 -e 'ERROR' -e 'runtime error:' -e 'property violated' "$run/$t/log" >&2 || true
        for f in $found; do echo "fuzz: reproducer $f" >&2; done
    else
        echo "fuzz: $t ok: ${execs:-?} inputs, ${rate:-?} per second, $(find "$run/$t/new" -type f | wc -l) new corpus entries"
    fi
done

if [ "$failed" -ne 0 ]; then
    echo "fuzz: failures found; replay a reproducer with $build/fuzz/<target>_fuzz <file>" >&2
    exit 1
fi
echo "fuzz: ${#targets[@]} passed, 0 failed"
