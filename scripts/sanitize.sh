#!/usr/bin/env bash
# Builds the whole tree instrumented with a sanitizer and runs every test case that can run
# instrumented; any sanitizer report stops the process that made it, so its test fails.
#
#   scripts/sanitize.sh asan|tsan [ctest args...]
#
# asan: AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer, in build-asan/.
# tsan: ThreadSanitizer, in build-tsan/.
# Tests that cannot run instrumented (an uninstrumented host, strace) carry the
# ctest label "nosan" and are left out. Extra arguments go to ctest (e.g. -R stress).
# Exits with ctest's status.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
    echo "usage: scripts/sanitize.sh asan|tsan [ctest args...]" >&2
    exit 2
}
[ $# -ge 1 ] || usage
kind="$1"
shift

# Debug keeps assert() live, and -O1 keeps an instrumented run about as fast as -O2 while the
# stacks in reports still name every frame. g++ 12 gives false maybe-uninitialized warnings in
# instrumented standard headers (<regex>, <functional>); the plain build still checks for them.
case "$kind" in
    asan)
        flags="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
        flags="$flags -Wno-maybe-uninitialized"
        ;;
    tsan)
        flags="-fsanitize=thread -fno-omit-frame-pointer -Wno-maybe-uninitialized"
        ;;
    *) usage ;;
esac
build="build-$kind"
jobs="${DC_SANITIZE_JOBS:-$(nproc)}"  # a developer sharing the machine may lower it

# halt_on_error with abort_on_error turns the first report into SIGABRT, which ctest counts as
# a failure whatever the test itself would have printed. The suppressions file is for
# third-party libraries only; our own reports are fixed, not suppressed.
supp="$PWD/scripts/sanitize.supp"
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:disable_coredump=1"
export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1"
export LSAN_OPTIONS="exitcode=23"
export TSAN_OPTIONS="halt_on_error=1:abort_on_error=1:second_deadlock_stack=1:report_signal_unsafe=1:disable_coredump=1"
if [ -f "$supp" ]; then
    case "$kind" in
        asan) export LSAN_OPTIONS="$LSAN_OPTIONS:suppressions=$supp" ;;
        tsan) export TSAN_OPTIONS="$TSAN_OPTIONS:suppressions=$supp" ;;
    esac
fi

scripts/deps.sh
# The same environment applies while building: test discovery runs every test binary.
cmake -S . -B "$build" \
    -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
    -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags" \
    -DCMAKE_SHARED_LINKER_FLAGS="$flags" \
    -DDISKCACHE_WERROR=ON \
    -DDISKCACHE_BUILD_TOOLS=ON \
    -DDISKCACHE_BUILD_TESTS=ON
cmake --build "$build" -j"$jobs"

status=0
ctest --test-dir "$build" --output-on-failure -j"$jobs" -LE nosan "$@" || status=$?
exit "$status"
