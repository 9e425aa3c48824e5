#!/usr/bin/env bash
# Fails when a function in diskcache/ is longer than about 80 lines or takes more than 6
# parameters (clang-tidy's readability-function-size): a longer function wants its steps
# named, a longer parameter list a struct of what belongs together. The public calls whose
# signatures are the contract (listed below) may take more parameters; their length is
# checked all the same. The compilation database comes from its own build directory,
# build-tidy/, configured only, never built.
#
# clang-tidy counts no lines for a function-try-block whose handler is a macro (the public
# operations end in DC_CATCH_ALL_...()): their bodies, from "try {" to the closing brace
# before the handler, are counted here the same way, as the formatter lays them out.
#
#   scripts/function-size.sh [file...]   (default: diskcache/*.cpp)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh clang-tidy
build=build-tidy
jobs="${DC_TIDY_JOBS:-$(nproc)}"  # a developer sharing the machine may lower it
line_threshold=80
parameter_threshold=6
# file:function of the public calls whose parameter lists are fixed by the contract.
public_calls=(
    diskcache/diskcache.cpp:init
    diskcache/diskcacheCreate.cpp:createSegment
)

files=("$@")
[ ${#files[@]} -gt 0 ] || files=(diskcache/*.cpp)

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
config="{CheckOptions: [
    {key: readability-function-size.LineThreshold, value: $line_threshold},
    {key: readability-function-size.ParameterThreshold, value: $parameter_threshold}]}"
report="$(mktemp)"
trap 'rm -f "$report"' EXIT
# clang-tidy's own failure (a file that does not compile) fails the check too.
printf '%s\n' "${files[@]}" |
    xargs -P "$jobs" -n 1 clang-tidy -p "$build" --quiet --checks='-*,readability-function-size' \
        --warnings-as-errors='' --config="$config" >"$report" 2>/dev/null ||
    { echo "function-size: clang-tidy failed" >&2; exit 1; }

# A warning names the function; the notes after it say which thresholds it passes.
awk -v root="$PWD/" -v exempt="${public_calls[*]}" '
    BEGIN { n = split(exempt, e, " "); for (i = 1; i <= n; ++i) public[e[i]] = 1 }
    / warning: function .* exceeds recommended size/ {
        where = $1; sub(root, "", where); split(where, at, ":")
        name = $0; sub(/^[^\x27]*\x27/, "", name); sub(/\x27.*/, "", name)
        next
    }
    / note: / && name != "" {
        note = $0; sub(/^.* note: /, "", note)
        if (note ~ /parameters/ && ((at[1] ":" name) in public)) next
        printf "%s:%s: %s: %s\n", at[1], at[2], name, note
        bad = 1
    }
    END { exit bad }
' "$report" || status=1
for file in "${files[@]}"; do
    awk -v file="$file" -v limit="$line_threshold" '
        / try \{$/ { start = FNR; next }
        start && /^DC_CATCH_ALL/ {
            if (FNR - 1 - start > limit)
                printf "%s:%d: function-try-block: %d lines including whitespace and comments (threshold %d)\n",
                    file, start, FNR - 1 - start, limit
            start = 0
        }
    ' "$file"
done | grep . && status=1
[ "${status:-0}" -eq 0 ] || { echo "function-size: split the functions above (see the script)" >&2; exit 1; }
echo "function-size: no function in ${#files[@]} file(s) passes $line_threshold lines or $parameter_threshold parameters"
