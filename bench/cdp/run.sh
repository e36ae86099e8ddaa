#!/usr/bin/env bash
# Builds cdp_bench, starts one headless Chromium and the fixture server, runs our
# client and Playwright (playwright-core, connectOverCDP) on the same pages and prints
# a comparison table.   bench/cdp/run.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=${ZELVO_BENCH_BUILD_DIR:-$top/build-bench-cdp}

cmake -S "$here/standalone" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" cdp_bench >/dev/null

if [ ! -d "$here/node_modules/playwright-core" ]; then
  (cd "$here" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm install --no-save --no-audit --no-fund playwright-core >/dev/null)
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

# Two rounds, alternating, so a burst of load on the machine hits both sides alike;
# the table shows each side's better round.
rounds=${ZELVO_BENCH_ROUNDS:-2}
for r in $(seq "$rounds"); do
  "$build/bench_cdp/cdp_bench" --benchmark_format=json >"$work/ours$r.json" 2>"$work/ours.err" ||
    { cat "$work/ours.err"; exit 1; }
  (cd "$here" && node bench.mjs "$port" "$ZELVO_BENCH_BASE" "$ZELVO_BENCH_OTHER") >"$work/pw$r.json"
done
echo "Chromium $(sed -n 's/.*"Browser": *"\([^"]*\)".*/\1/p' <(curl -s --noproxy '*' "http://127.0.0.1:$port/json/version")), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), best of $rounds rounds"
python3 "$here/compare.py" --ours "$work"/ours*.json --playwright "$work"/pw*.json
