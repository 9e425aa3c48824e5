#!/usr/bin/env bash
# Man page test: renders dcache(1) as man would (groff -man) and fails on a paragraph break
# inside a sentence: a paragraph that ends without a stop (. : ; ! ? or a closing parenthesis)
# followed by one that goes on in lower case. The page is written from the help texts, whose
# lines are wrapped at 80 columns; a generator that took each line for a paragraph split most
# sentences of the COMMANDS section in two. Also fails on any warning groff gives.
#
#   manpage_prose.sh --page DCACHE.1 --groff GROFF
set -euo pipefail

usage() {
    echo "usage: manpage_prose.sh --page FILE --groff GROFF" >&2
    exit 2
}
page="" groff=""
while [ $# -gt 0 ]; do
    [ $# -ge 2 ] || usage
    case "$1" in
        --page) page="$2" ;;
        --groff) groff="$2" ;;
        *) usage ;;
    esac
    shift 2
done
[ -n "$page" ] || usage
[ -x "$groff" ] || { echo "FAIL: groff not found ('$groff'); run scripts/deps.sh" >&2; exit 1; }
[ -s "$page" ] || { echo "FAIL: no man page at $page" >&2; exit 1; }

warnings="$("$groff" -man -Tutf8 -ww -z "$page" 2>&1 || true)"
[ -z "$warnings" ] || { echo "FAIL: groff warns about $page:" >&2; echo "$warnings" >&2; exit 1; }

# Lines of a list (a subcommand, then its summary) and option tables start in lower case too:
# a word followed by two blanks, or by its capitalised summary, is no sentence going on.
"$groff" -man -Tutf8 -P-cbou "$page" | awk '
    /^[[:space:]]*$/ { if (text != "") { last = text; text = "" } blank = 1; next }
    {
        line = $0
        sub(/^[[:space:]]+/, "", line)
        if (blank && last != "" && text == "" && last !~ /[.:;!?)]$/ &&
            line ~ /^[a-z(]/ && line !~ /^[a-z]+( +[A-Z]|  |$)/) {
            print "FAIL: a paragraph break splits a sentence: \"..." \
                substr(last, length(last) > 50 ? length(last) - 49 : 1) "\" / \"" line "\""
            splits++
        }
        blank = 0
        text = line
    }
    END { exit splits > 0 }' >&2
echo "man page test passed: no sentence split by a paragraph break"
