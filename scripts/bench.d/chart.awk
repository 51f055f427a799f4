# The bar chart of a scripts/bench run, as SVG on standard output, from the run's summary:
# tab-separated lines
#   title TEXT          the heading
#   note TEXT           a line under it
#   row LABEL UNIT      a row of the table, followed by its bars
#   bar KIND FIGURE REL one server on that row: its figure as printed, and the figure relative to
#                       the row's best peer (1.00; above 1.00 is better), or - / FAIL
# Each bar's length is REL, so every row reads the same way whatever its unit; the figure itself
# is written at the bar's end. A dashed line marks 1.00, the best peer.
BEGIN {
    FS = "\t"
    left = 110      # where the bars start; the server names are left of it
    scale_w = 560   # the width of the scale's range
    bar_h = 14
    step = 18       # one bar and its gap
    head_h = 20     # a row's label above its bars
    gap = 10        # between rows
    color["ours"] = "#1f5fa8"; color["ours-svc"] = "#1f5fa8"
    color["before"] = "#8fb8e6"
    color["nginx"] = "#2f9e44"; color["nginx-2w"] = "#2f9e44"
    color["lighttpd"] = "#e8590c"
    color["h2o"] = "#7048e8"
}
function esc(s) {
    gsub(/&/, "\\&amp;", s)
    gsub(/</, "\\&lt;", s)
    gsub(/>/, "\\&gt;", s)
    gsub(/"/, "\\&quot;", s)
    return s
}
function isnum(s) { return s ~ /^[0-9]+(\.[0-9]+)?$/ }
$1 == "title" { title = $2; next }
$1 == "note" { notes[++nnotes] = $2; next }
$1 == "row" { rows++; rlabel[rows] = $2; runit[rows] = $3; nbars[rows] = 0; next }
$1 == "bar" && rows > 0 {
    i = ++nbars[rows]
    bkind[rows, i] = $2; bfig[rows, i] = $3; brel[rows, i] = $4
    if (isnum($4) && $4 + 0 > top) top = $4 + 0
    next
}
END {
    # The scale: from 0 to the largest ratio, rounded up to a quarter, and at least 1.25.
    if (top < 1.25) top = 1.25
    top = int(top * 4 + 0.999) / 4
    y0 = 34 + 16 * nnotes
    h = y0
    for (r = 1; r <= rows; r++) h += head_h + step * nbars[r] + gap
    h += 30
    w = left + scale_w + 130
    printf "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\" font-family=\"sans-serif\" font-size=\"12\">\n", w, h, w, h
    printf "<rect width=\"100%%\" height=\"100%%\" fill=\"#ffffff\"/>\n"
    printf "<text x=\"10\" y=\"20\" font-size=\"15\" font-weight=\"bold\">%s</text>\n", esc(title)
    for (i = 1; i <= nnotes; i++)
        printf "<text x=\"10\" y=\"%d\" fill=\"#444444\">%s</text>\n", 20 + 16 * i, esc(notes[i])
    # The grid, each quarter, with 1.00 dashed.
    bottom = h - 30
    for (v = 0; v <= top + 0.001; v += 0.25) {
        x = left + v / top * scale_w
        if (v > 0.999 && v < 1.001)
            printf "<line x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\" stroke=\"#222222\" stroke-dasharray=\"5,3\"/>\n", x, y0, x, bottom
        else
            printf "<line x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\" stroke=\"#dddddd\"/>\n", x, y0, x, bottom
        printf "<text x=\"%.1f\" y=\"%d\" text-anchor=\"middle\" fill=\"#444444\">%.2f</text>\n", x, bottom + 14, v
    }
    printf "<text x=\"%d\" y=\"%d\" fill=\"#444444\">relative to the best peer (1.00); longer is better</text>\n", left, bottom + 27
    y = y0
    for (r = 1; r <= rows; r++) {
        y += head_h
        printf "<text x=\"10\" y=\"%d\" font-weight=\"bold\">%s (%s)</text>\n", y - 6, esc(rlabel[r]), esc(runit[r])
        for (i = 1; i <= nbars[r]; i++) {
            k = bkind[r, i]
            c = (k in color) ? color[k] : "#888888"
            printf "<text x=\"%d\" y=\"%d\" text-anchor=\"end\">%s</text>\n", left - 6, y + bar_h - 3, esc(k)
            text = bfig[r, i]
            if (isnum(brel[r, i])) {
                bw = brel[r, i] / top * scale_w
                printf "<rect x=\"%d\" y=\"%d\" width=\"%.1f\" height=\"%d\" fill=\"%s\"/>\n", left, y, bw, bar_h, c
                text = text "  (" brel[r, i] ")"
            } else {
                bw = 0
            }
            printf "<text x=\"%.1f\" y=\"%d\">%s</text>\n", left + bw + 5, y + bar_h - 3, esc(text)
            y += step
        }
        y += gap
    }
    print "</svg>"
}
