#!/bin/sh
# A fresh 10,000 x 20 workbook with the generated styles, and a template fill of 100,000
# cells, through the Excel generator, libxlsxwriter alone, python3-xlsxwriter and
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
"$bin" "$tmp" "$tmp/template.xlsx"
/usr/bin/python3 "$here/peers.py" fresh-xlsxwriter "$tmp/py-xlsxwriter.xlsx"
/usr/bin/python3 "$here/peers.py" fresh-openpyxl "$tmp/py-openpyxl.xlsx"
/usr/bin/python3 "$here/peers.py" fill-openpyxl "$tmp/template.xlsx" "$tmp/py-filled.xlsx"
