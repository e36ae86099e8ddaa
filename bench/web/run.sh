#!/usr/bin/env bash
# Runs web_bench and Playwright (playwright-core through connectOverCDP, the operations
# of bench/cdp/bench.mjs) against one headless Chromium and prints both.   bench/web/run.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=${ZELVO_BUILD_DIR:-$top/build}
ninja -C "$build" web_bench >/dev/null

cdp_bench=$top/bench/cdp
if [ ! -d "$cdp_bench/node_modules/playwright-core" ]; then
  (cd "$cdp_bench" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm install --no-save --no-audit --no-fund playwright-core >/dev/null)
fi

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

echo "== web steps (ours), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
"$build/bench/web/web_bench" --benchmark_format=console 2>/dev/null | grep '^BM_'
echo "== Playwright, the nearest operations (milliseconds per operation)"
(cd "$cdp_bench" && node bench.mjs "$port" "$ZELVO_BENCH_BASE" "$ZELVO_BENCH_OTHER") |
  python3 -c 'import json,sys; d=json.load(sys.stdin); [print(f"{k:32s} {d[k]:8.2f}") for k in ("count_missing_all_batched","count_missing_all_seq","count_present","type_11_chars","table_read_1000") if k in d]'
