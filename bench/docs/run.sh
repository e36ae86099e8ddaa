#!/usr/bin/env bash
# Word documents side by side with python-docx on the same input, in one run:
# a 100-section document (heading, 3 paragraphs and 5 bullets each, a 20-row table every
# 10 sections) and filling a 100-page template holding 500 placeholders.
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
printf '%-44s %12s %12s %8s\n' "job (median of $rounds)" "zelvo ms" "python-docx" "ratio"
printf '%-44s %12s %12s %7.1fx\n' "100-section document with tables" "$zw" "$pw" "$(awk -v a="$pw" -v b="$zw" 'BEGIN{print a/b}')"
printf '%-44s %12s %12s %7.1fx\n' "100-page template, 500 placeholders" "$zf" "$pf" "$(awk -v a="$pf" -v b="$zf" 'BEGIN{print a/b}')"
