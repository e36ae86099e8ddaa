#!/usr/bin/env bash
# Runs the web step benchmarks and Playwright (playwright-core through connectOverCDP)
# against one headless Chromium and prints both:
#  - web_step_bench beside bench/web/steps.mjs: whole click, scraper and set_variable
#    steps beside Playwright's click(), a table read and a match count on the same pages;
#  - web_bench beside bench/cdp/bench.mjs: the global search, keyboard step and table read;
#  - pick_bench beside bench/web/pick.mjs: the pick overlay's cost per pointer move beside
#    Chrome's own inspect mode.
#   bench/web/run.sh
# playwright-core is installed from npm into $ZELVO_BENCH_NODE_DIR (default: the build
# folder's bench-node/, outside the sources).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=${ZELVO_BUILD_DIR:-$top/build}
ninja -C "$build" web_bench web_step_bench pick_bench >/dev/null

node_dir=${ZELVO_BENCH_NODE_DIR:-$build/bench-node}
if [ ! -f "$node_dir/node_modules/playwright-core/index.mjs" ]; then
  mkdir -p "$node_dir"
  (cd "$node_dir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm install --no-save --no-audit --no-fund playwright-core >/dev/null)
fi
export ZELVO_PLAYWRIGHT=$node_dir/node_modules/playwright-core/index.mjs

work=$(mktemp -d)
chrome_pid=""; server_pid=""
cleanup() {
  [ -n "$chrome_pid" ] && kill -9 "$chrome_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

chrome=${ZELVO_TEST_CHROMIUM:-/usr/lib/chromium/chromium}
[ -x "$chrome" ] || chrome=chromium
sandbox=""
[ "$(id -u)" = 0 ] && sandbox=--no-sandbox
"$chrome" --headless=new --remote-debugging-port=0 --user-data-dir="$work/profile" --no-first-run \
  --no-default-browser-check --disable-background-networking --disable-component-update --disable-sync \
  --site-per-process --window-size=1280,800 $sandbox about:blank >"$work/chrome.log" 2>&1 &
chrome_pid=$!
PYTHONUNBUFFERED=1 python3 -m http.server 0 --bind 127.0.0.1 --directory "$top/tests/fixtures" >"$work/http.log" 2>&1 &
server_pid=$!
for _ in $(seq 200); do
  [ -s "$work/profile/DevToolsActivePort" ] && grep -q ' port ' "$work/http.log" 2>/dev/null && break
  sleep 0.05
done
port=$(head -1 "$work/profile/DevToolsActivePort")
web=$(sed -n 's/.* port \([0-9]*\).*/\1/p' "$work/http.log" | head -1)
export ZELVO_BENCH_PORT=$port ZELVO_BENCH_BASE=http://127.0.0.1:$web ZELVO_BENCH_OTHER=http://localhost:$web

echo "== whole steps, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg) (median ms; failed runs)"
ours=$("$build/bench/web/web_step_bench")
theirs=$(node "$here/steps.mjs" "$port" "$ZELVO_BENCH_BASE" "$ZELVO_BENCH_OTHER")
python3 - "$ours" "$theirs" <<'PY'
import json, sys
ours, theirs = json.loads(sys.argv[1]), json.loads(sys.argv[2])
rows = [("click step, page of cards", "click_main", "click_main_minus_pauses", "click_main"),
        ("click step, frame of another site", "click_oopif", "click_oopif_minus_pauses", "click_oopif"),
        ("scraper step, 1,000 rows", "scraper_1000", "scraper_1000_minus_pauses", "table_read_1000"),
        ("table read alone, 1,000 rows", "table_read_1000", "table_read_1000", "table_read_1000"),
        ("set_variable, 26 frames", "set_variable_26", "set_variable_26", "count_26_frames")]
print(f"{'':36s} {'step':>9s} {'w/o pauses':>11s} {'Playwright':>11s} {'ratio':>6s}  failed (ours/theirs)")
for label, whole, bare, peer in rows:
    a, b, c = ours[whole], ours[bare], theirs[peer]
    print(f"{label:36s} {a['median']:9.1f} {b['median']:11.1f} {c['median']:11.1f} {b['median'] / c['median']:6.2f}  {a['failed']}/{c['failed']}")
PY
echo "== web steps (ours), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
"$build/bench/web/web_bench" --benchmark_format=console 2>/dev/null | grep '^BM_'
echo "== Playwright, the nearest operations (milliseconds per operation)"
node "$top/bench/cdp/bench.mjs" "$port" "$ZELVO_BENCH_BASE" "$ZELVO_BENCH_OTHER" |
  python3 -c 'import json,sys; d=json.load(sys.stdin); [print(f"{k:32s} {d[k]:8.2f}") for k in ("count_missing_all_batched","count_missing_all_seq","count_present","type_11_chars","table_read_1000") if k in d]'
echo "== pick overlay per pointer move, page of 5,000 elements (ours, then Chrome's inspect mode through Playwright)"
"$build/bench/web/pick_bench"
node "$here/pick.mjs" "$port" "$ZELVO_BENCH_BASE"
