#!/usr/bin/env bash
# Runs the commands README.md and the documents in docs/ show, as written, from the top of the
# tree, and fails when one fails or when they leave anything behind in the tree (git status
# must stay clean). .ci/run runs it after ./test.sh, on a fresh clone, with build/ already
# built. docs/reference.md, the reference's main page, shows no commands and is not read.
#
#   scripts/readme-check.sh [--list]
#
# --list prints each command with what is done with it, and runs nothing.
#
# The commands are the lines of every ```sh block (a block runs as one script, so an export
# holds for the lines after it; a line ending in \ goes on on the next) and the inline `code`
# outside headings that reads as a command: a path under ./ scripts/ bench/ build/ .ci/ with
# arguments (or a script, or .ci/run), ctest, cmake, cpack, g++, pkg-config, man or bash with
# arguments, an environment assignment before a command, or "dcache" with an option (a bare
# "bench/FINDINGS.md" or "dcache bench" names a file or a subcommand; it asks to run nothing). Each runs with HOME, TMPDIR
# and the installed prefix (~/.local) in a scratch directory, and with ~/.local/bin and
# build/tools on PATH, so nothing outside the tree and the scratch directory is touched.
#
# A few commands are not run as written; each is in the table below with its reason, and a
# table entry no document shows any more fails the check, so the table cannot go stale.
set -euo pipefail
cd "$(dirname "$0")/.."
top="$PWD"

# command (as a document writes it) | what is done instead (empty: nothing) | why
exceptions="$(cat <<'EOF'
./test.sh||.ci/run runs it first, and this check after it
.ci/run||it is the CI run itself, which runs this check
scripts/readme-check.sh||it is this check
scripts/sanitize.sh asan||.ci/run runs it
scripts/sanitize.sh tsan||.ci/run runs it
scripts/sanitize.sh||.ci/run runs it, as asan and as tsan
scripts/thread-safety.sh||.ci/run runs it
scripts/function-size.sh||.ci/run runs it
scripts/fuzz.sh --ci||.ci/run runs it
scripts/fuzz.sh||each target for 300 s; .ci/run runs scripts/fuzz.sh --ci
scripts/bench-deps.sh||installs the benchmark packages (RocksDB and others), which bench/run.sh needs
bench/run.sh|bench/run.sh --help|about 20 minutes as root with the benchmark packages; run by hand
bench/run.sh --quick|bench/run.sh --help|minutes as root with the benchmark packages; run by hand
bench/run.sh --no-scan|bench/run.sh --help|minutes as root with the benchmark packages; run by hand
bench/run.sh --json report.json|bench/run.sh --help|minutes as root with the benchmark packages; run by hand
build/tools/dcache bench --volume /srv/v1 --volume /srv/v2 --ops 100000 --sync|mkdir -p "$TMPDIR/v1" "$TMPDIR/v2" && build/tools/dcache bench --volume "$TMPDIR/v1" --volume "$TMPDIR/v2" --ops 2000 --sync|the operator's volumes /srv/v1 and /srv/v2 are not here: the same options on scratch directories, fewer operations
dcache COMMAND --help|for c in inspect verify stat find config clean bench migrate; do dcache "$c" --help >/dev/null; done|COMMAND stands for each subcommand
dcache bench --keep DIR|dcache bench --keep "$TMPDIR/kept" --duration 2|DIR stands for a directory of the reader's: a short run into a scratch one
DC_POWERCUT_WRITE_TABLE=1 DC_POWERCUT_CUTS=10 build/tests/test_reliability_powerCut|build/tests/test_reliability_powerCut --gtest_list_tests >/dev/null|every random cut gives other figures, so the table is written again by hand, as root, after a change to a durable path
man dcache|test -s ~/.local/share/man/man1/dcache.1|man-db need not be installed; the page is checked where man would find it
EOF
)"

list=0
[ "${1:-}" = "--list" ] && list=1

# The documents whose commands run, in this order.
documents=(README.md)
for document in docs/*.md; do
    [ "$document" = docs/reference.md ] || documents+=("$document")
done

# Prints the documents' commands as records "block<TAB>lines" (lines joined by the unit
# separator, \037) and "inline<TAB>text", in document order.
extract() {
    awk '
        function emit(kind, text) { gsub(/\t/, " ", text); printf "%s\t%s\n", kind, text }
        FNR == 1 { inblock = 0; fenced = 0 }
        /^```sh[ \t]*$/ { inblock = 1; block = ""; next }
        inblock && /^```/ { inblock = 0; emit("block", block); next }
        inblock { block = block (block == "" ? "" : "\037") $0; next }
        /^```/ { fenced = !fenced; next }
        fenced || /^#/ { next }
        {
            line = $0
            while (match(line, /`[^`]+`/)) {
                span = substr(line, RSTART + 1, RLENGTH - 2)
                line = substr(line, RSTART + RLENGTH)
                path = span ~ /^(\.\/|scripts\/|bench\/|build\/|\.ci\/)/
                if ((path && (span ~ / / || span ~ /\.sh$/ || span == ".ci/run")) ||
                    span ~ /^(ctest|cmake|cpack|g\+\+|pkg-config|man|bash) / ||
                    span ~ /^[A-Z_][A-Z0-9_]*=[^ ]* [^ ]/ || span ~ /^dcache .*-/)
                    emit("inline", span)
            }
        }' "${documents[@]}"
}

# Sets planned to what runs for one command: the command itself, or its table entry's
# replacement (":" for none); notes the entry as used. With --list, says which.
declare -a seen=()
planned="" entry=""
plan() {
    local command="$1" key line instead why
    entry=""
    key="$(sed -e 's/[[:space:]]*#.*$//' -e 's/[[:space:]]\{1,\}/ /g' -e 's/ $//' <<<"$command")"
    while IFS= read -r line; do
        [ "${line%%|*}" = "$key" ] && entry="${line#*|}"
    done <<<"$exceptions"
    if [ -z "$entry" ]; then
        planned="$command"
        [ "$list" -eq 1 ] && echo "  as written:     $key"
        return 0
    fi
    seen+=("$key")
    instead="${entry%%|*}" why="${entry#*|}"
    planned="${instead:-:}"  # the reason is text, never run
    [ "$list" -eq 1 ] && echo "  not as written: $key ($why)${instead:+; instead: $instead}"
    return 0
}

scratch="$(mktemp -d "${TMPDIR:-/tmp}/readme-check.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home" "$scratch/tmp"
export HOME="$scratch/home" TMPDIR="$scratch/tmp"
export PATH="$HOME/.local/bin:$top/build/tools:$PATH"
export CTEST_PARALLEL_LEVEL="${CTEST_PARALLEL_LEVEL:-$(nproc)}"
# A ctest that matches no test says "No tests were found!!!" and succeeds; here it fails.
ctest() { command ctest --no-tests=error "$@"; }
export -f ctest

before="$(git status --porcelain --untracked-files=all)"
failed=0
declare -A ran=() ran_line=()
run_script() {
    local what="$1" script="$2"
    [ -n "${ran[$script]:-}" ] && return 0  # shown twice, run once
    ran[$script]=1
    ran_line[$script]=1
    echo "readme-check: $what"
    if ! bash -euo pipefail -c "$script" >"$scratch/out" 2>&1; then
        cat "$scratch/out" >&2
        echo "readme-check: FAILED: $what" >&2
        failed=1
    fi
}

while IFS=$'\t' read -r kind text; do
    if [ "$kind" = inline ]; then
        plan "$text"
        [ "$list" -eq 0 ] && run_script "$text${entry:+ (not as written)}" "$planned"
        continue
    fi
    script="" pending="" first=""
    while IFS= read -r line; do
        if [[ "$line" == *\\ ]]; then pending+="${line%\\} "; continue; fi
        line="$pending$line" pending=""
        [[ "$line" =~ ^[[:space:]]*(#.*)?$ ]] && continue
        [ -z "$first" ] && first="$line"
        plan "$line"
        # A command shown again is not run again, unless it sets what the lines after it use.
        if [[ ! "$planned" =~ ^(export|cd)[[:space:]] ]]; then
            [ -n "${ran_line[$planned]:-}" ] && planned=": ran before"
            ran_line[$planned]=1
        fi
        script+="$planned"$'\n'
    done < <(tr '\037' '\n' <<<"$text")
    [ "$list" -eq 0 ] && run_script "block: $first" "$script"
done < <(extract)

# An entry for a command no document shows any more is a stale table.
while IFS= read -r line; do
    command="${line%%|*}"
    found=0
    for s in "${seen[@]}"; do [ "$s" = "$command" ] && found=1; done
    if [ "$found" -eq 0 ]; then
        echo "readme-check: the table names a command no document shows: $command" >&2
        failed=1
    fi
done <<<"$exceptions"
[ "$list" -eq 1 ] && exit "$failed"

after="$(git status --porcelain --untracked-files=all)"
if [ "$after" != "$before" ]; then
    echo "readme-check: the commands changed the tree:" >&2
    diff <(echo "$before") <(echo "$after") >&2 || true
    failed=1
fi
[ "$failed" -eq 0 ] && echo "readme-check: every command of ${documents[*]} ran"
exit "$failed"
