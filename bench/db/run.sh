#!/bin/sh
# Stores 10,000 scraped rows x 8 columns through the table store and through pyodbc
# (executemany and fast_executemany), into SQLite and into PostgreSQL (psqlODBC on a
# throw-away cluster of scripts/pg-cluster; left out when PostgreSQL is not installed),
# one after the other, and prints the times and peak memory of each.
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
pg_dir=""
cleanup() {
  [ -n "$pg_dir" ] && "$root/scripts/pg-cluster" stop "$pg_dir"
  rm -rf "$tmp"
}
trap cleanup EXIT
# A peer that crashes is reported, not left out.
peer() {
  /usr/bin/python3 "$here/pyodbc_inserts.py" "$1" || echo "pyodbc $1: failed (exit $?)"
}
store() {
  "$bin" 2>/dev/null | grep -E '_(median|min) ' | sed 's/^BM_TableStore\/iterations:1\/repeats:9\/real_time_/table store /' || true
}
echo "== SQLite ({SQLite3}): zelvo table store (C++, unixODBC): wall time, CPU time"
ZELVO_BENCH_DB="$tmp/zelvo.db" ZELVO_BENCH_DB_CS="" store
echo "== SQLite ({SQLite3}): pyodbc (Python, one prepared statement, one transaction)"
ZELVO_BENCH_DB_PY="$tmp/pyodbc.db" ZELVO_BENCH_DB_CS="" peer plain
# pyodbc 4.0.34's fast_executemany ends in a segmentation fault with this driver.
ZELVO_BENCH_DB_PY="$tmp/pyodbc.db" ZELVO_BENCH_DB_CS="" peer fast
if pg=$("$root/scripts/pg-cluster" start 2>/dev/null); then
  pg_dir=${pg%% *}
  cs="DRIVER={PostgreSQL Unicode};Servername=$pg_dir;Port=5432;Database=postgres;UID=zelvo;"
  echo "== PostgreSQL ({PostgreSQL Unicode}): zelvo table store"
  ZELVO_BENCH_DB_CS="$cs" store
  echo "== PostgreSQL ({PostgreSQL Unicode}): pyodbc"
  ZELVO_BENCH_DB_CS="$cs" peer plain
  ZELVO_BENCH_DB_CS="$cs" peer fast
else
  echo "== PostgreSQL: left out (scripts/pg-cluster could not start a cluster)"
fi
