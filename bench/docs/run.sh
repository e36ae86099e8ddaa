#!/usr/bin/env bash
# Word documents side by side with python-docx on the same input, in one run:
# a 100-section document (heading, 3 paragraphs and 5 bullets each, a 20-row table every
# 10 sections) and filling a 100-page template holding 500 placeholders. python-docx adds
# table rows through add_row().cells, its fast path.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${ZELVO_BUILD_DIR:-$top/build}
cmake --build "$build" --target docs_bench >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
py=/usr/bin/python3
here="$top/bench/docs"
"$py" "$here/python_docx.py" make-template "$work/template.docx"
rounds=${ROUNDS:-5}
zw=$("$build/bench/docs/docs_bench" write "$work/z.docx" "$rounds")
pw=$("$py" "$here/python_docx.py" write "$work/p.docx" "$rounds")
zf=$("$build/bench/docs/docs_bench" fill "$work/template.docx" "$work/zf.docx" "$rounds")
pf=$("$py" "$here/python_docx.py" fill "$work/template.docx" "$work/pf.docx" "$rounds")
# Each figure: "best median" in milliseconds; the ratio is of the best runs.
row() {
  awk -v job="$1" -v z="$2" -v p="$3" 'BEGIN {
    split(z, a, " "); split(p, b, " ");
    printf "%-40s %9.1f %9.1f %11.1f %9.1f %7.1fx\n", job, a[1], a[2], b[1], b[2], b[1] / a[1] }'
}
printf '%-40s %9s %9s %11s %9s %8s\n' "job ($rounds rounds)" "zelvo" "median" "python-docx" "median" "ratio"
row "100-section document with tables" "$zw" "$pw"
row "100-page template, 500 placeholders" "$zf" "$pf"
