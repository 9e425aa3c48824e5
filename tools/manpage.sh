#!/usr/bin/env bash
# Writes the dcache(1) man page from the built program's own texts, so that the page says what
# the program says: help2man turns `dcache --help` and `dcache --version` into the page, and a
# COMMANDS section holds each subcommand's `dcache COMMAND --help`. The subcommands are the
# names listed under the "Subcommands:" (or "Commands:", in any case) heading of `dcache --help`.
#
#   tools/manpage.sh DCACHE HELP2MAN OUTPUT
set -euo pipefail

[ $# -eq 3 ] || { echo "usage: manpage.sh DCACHE HELP2MAN OUTPUT" >&2; exit 2; }
dcache="$1" help2man="$2" output="$3"
work="$(mktemp -d "${TMPDIR:-/tmp}/dcache-manpage.XXXXXX")"
trap 'rm -rf "$work"' EXIT

"$dcache" --help >"$work/help"
commands="$(awk 'tolower($0) ~ /^[a-z ]*commands:$/ { listing = 1; next }
                 listing && /^[^ ]/ { listing = 0 }
                 listing && /^  [a-z]/ { print $1 }' "$work/help")"
if [ -z "$commands" ]; then
    echo "manpage.sh: no subcommands found under a \"Commands:\" heading in dcache --help" >&2
    exit 1
fi

# The page's one-line summary: the first line of the help, less a leading "dcache: ".
name="$(head -n 1 "$work/help" | sed -e 's/^dcache *[:-] *//')"
case "$name" in
    ""|[Uu]sage*) name="inspect, verify, measure and clean a disk cache, and move its volumes" ;;
esac

# A subcommand's help as roff. Lines of text up to a blank line are one paragraph, which the
# formatter fills (a line break in the help text is where it wraps at 80 columns, not the end
# of a thought); the summary and the usage line stand alone; indented lines (option tables,
# the environment) keep their layout, and headings ("Options:") are bold.
render() {
    awk 'function esc(s) {
             gsub(/\\/, "\\e", s)
             gsub(/-/, "\\-", s)
             if (s ~ /^[.\047]/) s = "\\&" s
             return s
         }
         function flow() { if (kept) { print ".fi"; kept = 0 } }
         /^$/ { flow(); inpara = 0; headed = 0; next }
         /^ / {
             if (!kept) { if (!headed) print ".PP"; print ".nf"; kept = 1 }
             inpara = 0; headed = 0; print esc($0); next
         }
         /^[A-Z][A-Za-z ]*:$/ {
             flow(); print ".PP"; print "\\fB" esc($0) "\\fR"; inpara = 0; headed = 1; next
         }
         # The summary line and the usage line are paragraphs of their own.
         NR == 1 || /^Usage: / { flow(); print ".PP"; print esc($0); inpara = 0; headed = 0; next }
         { flow(); if (!inpara || headed) print ".PP"; inpara = 1; headed = 0; print esc($0) }
         END { flow() }'
}

{
    echo "[COMMANDS]"
    for command in $commands; do
        echo ".SS \"dcache $command\""
        "$dcache" "$command" --help | render
    done
    echo "[SEE ALSO]"
    echo "docs/OPERATIONS.md of the library's sources: what each command reports and its exit statuses"
    echo "on a sample cache."
} >"$work/include"

"$help2man" --no-info --no-discard-stderr --section 1 --name "$name" \
    --include "$work/include" --output "$work/dcache.1" "$dcache"
mv "$work/dcache.1" "$output"
