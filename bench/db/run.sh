#!/bin/sh
# Stores 10,000 scraped rows x 8 columns into SQLite through the table store and through
# pyodbc, one after the other, and prints both times.
# Usage: bench/db/run.sh [build folder]   (default: build)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build}
bin="$build/bench/db/db_table_store_bench"
if [ ! -x "$bin" ]; then
  ninja -C "$build" db_table_store_bench
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
echo "== zelvo table store (C++, unixODBC, {SQLite3}): wall time, CPU time"
ZELVO_BENCH_DB="$tmp/zelvo.db" "$bin" 2>/dev/null | grep -E '_(median|min) ' | sed 's/^BM_TableStore\/iterations:1\/repeats:9\/real_time_/table store /' || true
echo "== pyodbc (Python, one prepared statement, one transaction)"
ZELVO_BENCH_DB_PY="$tmp/pyodbc.db" /usr/bin/python3 "$here/pyodbc_inserts.py"
