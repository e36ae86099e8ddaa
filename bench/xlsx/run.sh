#!/bin/sh
# A fresh 10,000 x 20 workbook with the generated styles, a template fill of 100,000
# cells and one of a 1 MB shared string shown by 12,000 cells, through the Excel generator, libxlsxwriter alone, python3-xlsxwriter and
# python3-openpyxl, in one run. python3-xlsxwriter cannot read a workbook, so the fill is
# compared with openpyxl alone.
# Usage: bench/xlsx/run.sh [build folder]   (default: build)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build}
bin="$build/bench/xlsx/xlsx_bench"
[ -x "$bin" ] || ninja -C "$build" xlsx_bench
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
/usr/bin/python3 "$here/peers.py" make-template "$tmp/template.xlsx"
# One shared string of 1 MB with a placeholder, shown by 12,000 cells (a 30 KB file).
/usr/bin/python3 "$root/tests/fixtures/excel/make_corpus.py" "$tmp" big_shared
"$bin" "$tmp" "$tmp/template.xlsx" "$tmp/big.xlsx"
/usr/bin/python3 "$here/peers.py" fresh-xlsxwriter "$tmp/py-xlsxwriter.xlsx"
/usr/bin/python3 "$here/peers.py" fresh-openpyxl "$tmp/py-openpyxl.xlsx"
/usr/bin/python3 "$here/peers.py" fill-openpyxl "$tmp/template.xlsx" "$tmp/py-filled.xlsx"
# openpyxl replaces per cell: 12,000 copies of the 1 MB text. Bounded to 4 GB and 300 s; a
# run that does not finish is reported as failed, not left out.
if ! (ulimit -v 4000000; timeout 300 /usr/bin/python3 "$here/peers.py" fill-openpyxl "$tmp/big.xlsx" "$tmp/py-big.xlsx" | sed 's/$/  (big.xlsx)/'); then
  echo "template fill   python3-openpyxl    failed within 4 GB / 300 s  (big.xlsx)"
fi
