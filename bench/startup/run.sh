#!/usr/bin/env bash
# Start-up of `zelvo` against a minimal Qt 6 dialog, interleaved, under a private Xvfb:
# time until the sign-in dialog "登录" is on screen, resident memory and mapped shared
# libraries 3 s after start. Medians and best of N rounds for both sides; failed runs are
# counted and printed. The program talks to a zelvo-service on a free port (its update
# check and agent channel get real answers), with a fresh data folder per run.
#   bench/startup/run.sh [ROUNDS]      (default 15; ZELVO_BUILD_DIR as for the scripts)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${ZELVO_BUILD_DIR:-$here/../../build}
rounds=${1:-15}
probe=$build/bench/startup/bench_startup_probe
peer=$build/bench/startup/bench_minimal_dialog
zelvo=$build/src/app/zelvo
service=$build/service/zelvo-service
for f in "$probe" "$peer" "$zelvo" "$service"; do
  [ -x "$f" ] || { echo "run.sh: $f is missing (build the targets first)" >&2; exit 1; }
done
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

n=$(( (RANDOM % 90) + 160 ))
while [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
export DISPLAY=":$n"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$service" --listen "127.0.0.1:$port" --data-dir "$work/service" >"$work/service.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do
  python3 -c "import socket; socket.create_connection(('127.0.0.1',$port),0.2)" 2>/dev/null && break
  sleep 0.1
done
export ZELVO_WEBAPI_URL="http://127.0.0.1:$port"
export QT_QPA_PLATFORM=xcb

: >"$work/zelvo.jsonl"
: >"$work/peer.jsonl"
for r in $(seq "$rounds"); do
  rm -rf "$work/data"
  # Alternate which side goes first, so neither always finds the caches warmer.
  if (( r % 2 )); then order="peer zelvo"; else order="zelvo peer"; fi
  for side in $order; do
    if [ "$side" = zelvo ]; then
      ZELVO_DATA_DIR="$work/data" "$probe" --title "登录" -- "$zelvo" >>"$work/zelvo.jsonl" 2>/dev/null || true
    else
      "$probe" --title "登录" -- "$peer" >>"$work/peer.jsonl" 2>/dev/null || true
    fi
  done
done

python3 - "$work/zelvo.jsonl" "$work/peer.jsonl" <<'PY'
import json, statistics, sys
def load(p):
    runs = [json.loads(l) for l in open(p) if l.strip()]
    return [r for r in runs if r.get("ok")], [r for r in runs if not r.get("ok")]
z, zf = load(sys.argv[1]); p, pf = load(sys.argv[2])
def line(name, ok, failed):
    if not ok:
        print(f"{name:8s} no successful run ({len(failed)} failed)"); return None
    ms = [r["ms"] for r in ok]; rss = [r["rss_kib"] / 1024 for r in ok]; libs = [r["libs"] for r in ok]
    print(f"{name:8s} dialog on screen: median {statistics.median(ms):6.1f} ms, best {min(ms):6.1f} ms"
          f" | RSS at 3 s: median {statistics.median(rss):5.1f} MiB | shared libraries {statistics.median(libs):.0f}"
          f" | runs {len(ok)}, failed {len(failed)}")
    return statistics.median(ms), statistics.median(rss)
a = line("zelvo", z, zf); b = line("peer", p, pf)
for f in zf + pf: print("failed:", f.get("error"))
if a and b:
    print(f"ratio    time {a[0] / b[0]:.2f}x, memory {a[1] / b[1]:.2f}x (targets: <= 1.5x each)")
PY
