#!/usr/bin/env bash
# Runs service_bench against a fresh zelvo-service at 100, 1,000 and 10,000 agents, then
# with two instances on one throw-away PostgreSQL database (commands crossing instances).
# Exits non-zero when any run had a failed connect or call or a machine missing from the list.
#   bench/service/run.sh [AGENTS...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=${ZELVO_BUILD_DIR:-$top/build}
ninja -C "$build" zelvo-service service_bench >/dev/null
ulimit -n "$(ulimit -Hn)"
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(100 1000 10000)

work=$(mktemp -d)
pids=()
pg_dir=""
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -n "$pg_dir" ] && "$top/scripts/pg-cluster" stop "$pg_dir"
  rm -rf "$work"
}
trap cleanup EXIT

# start NAME [ENV...]: starts an instance with its own data folder; sets port and pid.
start() {
  local name=$1; shift
  mkdir -p "$work/$name"
  # The bench asks for sign-in codes more often than a person would.
  env ZELVO_SERVICE_CODE_MAILS_PER_ACCOUNT=100000 ZELVO_SERVICE_CODE_REQUESTS_PER_ADDRESS=100000 "$@" \
    "$build/service/zelvo-service" --listen 127.0.0.1:0 --data-dir "$work/$name" >"$work/$name.log" 2>&1 &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 200); do
    port=$(grep -o 'listening on http://127.0.0.1:[0-9]*' "$work/$name.log" | grep -o '[0-9]*$' || true)
    [ -n "$port" ] && return 0
    sleep 0.05
  done
  echo "zelvo-service did not start:"; cat "$work/$name.log"; exit 1
}

failed=0
bench() { "$build/bench/service/service_bench" "$@" || failed=1; }

for n in "${sizes[@]}"; do
  for ops in 8 64; do
    start "s$n-$ops"
    bench --port "$port" --outbox "$work/s$n-$ops/outbox" --agents "$n" \
      --operators "$ops" --pid "$pid"
    wait "$pid" 2>/dev/null || true  # the bench ends it with SIGTERM
  done
done

pg=$("$top/scripts/pg-cluster" start)
pg_dir=${pg%% *}
conn=${pg#* }
for n in "${sizes[@]}"; do
  db="bench$n"
  psql "$conn" -qc "CREATE DATABASE $db" >/dev/null
  start "a$n" ZELVO_SERVICE_DATABASE="$conn dbname=$db"; pa=$port; pida=$pid
  start "b$n" ZELVO_SERVICE_DATABASE="$conn dbname=$db"; pb=$port; pidb=$pid
  echo "-- PostgreSQL, same instance:"
  bench --port "$pa" --outbox "$work/a$n/outbox" --agents "$n" --operators 8 --pid "$pida"
  kill "$pida" "$pidb" 2>/dev/null || true; wait "$pida" "$pidb" 2>/dev/null || true
  psql "$conn" -qc "DROP DATABASE $db WITH (FORCE)" >/dev/null
  psql "$conn" -qc "CREATE DATABASE $db" >/dev/null
  start "c$n" ZELVO_SERVICE_DATABASE="$conn dbname=$db"; pa=$port; pida=$pid
  start "d$n" ZELVO_SERVICE_DATABASE="$conn dbname=$db"; pb=$port; pidb=$pid
  echo "-- PostgreSQL, across instances:"
  bench --port "$pa" --outbox "$work/c$n/outbox" --second-port "$pb" \
    --second-outbox "$work/d$n/outbox" --agents "$n" --operators 8 --pid "$pida"
  kill "$pida" "$pidb" 2>/dev/null || true; wait "$pida" "$pidb" 2>/dev/null || true
done
[ "$failed" -eq 0 ] || { echo "service bench: some runs failed (see RESULT lines above)"; exit 1; }
