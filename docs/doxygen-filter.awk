# Doxygen input filter for the public headers, which use plain // comments. It hands doxygen
# the comments a reader of the header takes as documentation, and nothing else:
#   - the comment at the top of a file documents the file;
#   - a block of // lines directly above a declaration (no blank line between) documents it,
#     unless it starts with "// ----", which heads a group of members;
#   - a // comment after a member, an enumerator or a macro on the same line documents that
#     one, and so do the // lines right below it that line up with it.
# Everything else (comments followed by a blank line, inside bodies, after an opening brace)
# stays an ordinary comment, so a declaration without a comment of its own is reported as
# undocumented. Line numbers are kept: one line out for each line in.
#
#   awk -f doxygen-filter.awk HEADER
function commentOnly(s) { return s ~ /^[ \t]*\/\// }
function blank(s) { return s ~ /^[ \t]*$/ }
# The position of a trailing // (1-based), 0 when the line has none outside a string literal.
function trailing(s,    i, c, quoted) {
    quoted = 0
    for (i = 1; i < length(s); i++) {
        c = substr(s, i, 1)
        if (c == "\\" && quoted) { i++; continue }
        if (c == "\"") quoted = !quoted
        if (!quoted && substr(s, i, 2) == "//") return i
    }
    return 0
}
# Doxygen reads <word> as an HTML tag, \word or @word as a command and #word as a link; the
# headers mean them as text ("<guid>.temp", "#if").
function escape(t) { gsub(/[\\@<>&#]/, "\\\\&", t); return t }
function asDoc(s,    at) {
    at = index(s, "//")
    return substr(s, 1, at - 1) "///" escape(substr(s, at + 2))
}

{ line[NR] = $0 }

END {
    n = NR
    i = 1
    # The file comment.
    if (n > 0 && commentOnly(line[1])) {
        print "/// \\file"
        first = 1
        for (; i <= n && commentOnly(line[i]); i++) {
            s = line[i]
            if (first) { sub(/^[ \t]*\/\/ ?/, "", s); print "/// " escape(s); first = 0 }
            else print asDoc(s)
        }
    }
    continueAt = 0  # the column of the trailing comment that the next comment line may continue
    while (i <= n) {
        s = line[i]
        if (commentOnly(s)) {
            col = index(s, "//")
            if (continueAt && col == continueAt) {
                print substr(s, 1, col - 1) "///<" escape(substr(s, col + 2))
                i++
                continue
            }
            continueAt = 0
            for (j = i; j <= n && commentOnly(line[j]); j++) {}
            next_ = (j <= n) ? line[j] : ""
            doc = !blank(next_) && line[i] !~ /^[ \t]*\/\/ ----/ &&
                  (next_ !~ /^[ \t]*#/ || next_ ~ /^[ \t]*#[ \t]*define/) &&
                  next_ !~ /^[ \t]*(public|private|protected):/ && next_ !~ /^[ \t]*}/
            for (; i < j; i++) print (doc ? asDoc(line[i]) : line[i])
            continue
        }
        continueAt = 0
        at = trailing(s)
        if (at > 0) {
            code = substr(s, 1, at - 1)
            sub(/[ \t]+$/, "", code)
            if (code !~ /[{}\\]$/ && code !~ /^[ \t]*#[ \t]*(include|pragma|if|endif|else)/) {
                s = substr(s, 1, at - 1) "///<" escape(substr(s, at + 2))
                continueAt = at
            }
        }
        print s
        i++
    }
}
