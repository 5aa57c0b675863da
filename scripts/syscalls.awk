# Counts, from `strace -f -o FILE kirvo_syscalls`, the system calls that the marking
# thread makes between "kirvo-begin NAME" and "kirvo-end", per call of each export.
# Writes a Markdown table: export, calls per call, and the calls by name.
/write\(-1, "kirvo-begin / {
    match($0, /kirvo-begin [A-Za-z]+/)
    name = substr($0, RSTART + 12, RLENGTH - 12)
    tid = $1
    if (!(name in runs)) order[++n] = name
    runs[name]++
    next
}
/write\(-1, "kirvo-end"/ { tid = ""; next }
tid != "" && $1 == tid && $2 !~ /^<\.\.\./ {
    call = $2
    sub(/\(.*/, "", call)
    count[name, call]++
    total[name]++
}
END {
    print "| export | system calls per call | of which |"
    print "|---|---|---|"
    for (i = 1; i <= n; i++) {
        e = order[i]
        detail = ""
        m = 0
        for (key in count) {
            split(key, part, SUBSEP)
            if (part[1] == e) sorted[++m] = part[2]
        }
        for (j = 2; j <= m; j++) {
            for (k = j; k > 1 && sorted[k - 1] > sorted[k]; k--) {
                t = sorted[k]; sorted[k] = sorted[k - 1]; sorted[k - 1] = t
            }
        }
        for (j = 1; j <= m; j++) {
            detail = detail (j > 1 ? ", " : "") sorted[j] " " count[e, sorted[j]] / runs[e]
        }
        printf "| %s | %g | %s |\n", e, total[e] / runs[e], detail
    }
}
