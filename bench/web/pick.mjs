// The peer of pick_bench: the same pointer moves on the same page through Playwright
// (playwright-core, connectOverCDP), without anything and with Chrome's own inspect mode
// (Overlay.setInspectMode "searchForNode", the DevTools "select an element" tool, which
// outlines the node under the pointer with its tag, classes and size).
//   ZELVO_PLAYWRIGHT=/path/to/node_modules/playwright-core/index.mjs node pick.mjs PORT BASE [MOVES]
const { chromium } = await import(process.env.ZELVO_PLAYWRIGHT || 'playwright-core');

const [port, base, movesArg] = process.argv.slice(2);
const moves = Number(movesArg || 400);
const browser = await chromium.connectOverCDP(`http://127.0.0.1:${port}`);
const context = browser.contexts()[0];
const page = await context.newPage();
await page.goto(`${base}/web/bench_pick.html`);
const boxA = await page.locator('[data-row="3"] button').first().boundingBox();
const boxB = await page.locator('[data-row="20"] a').first().boundingBox();
const at = [[boxA.x + boxA.width / 2, boxA.y + boxA.height / 2], [boxB.x + boxB.width / 2, boxB.y + boxB.height / 2]];

async function series(n) {
  const ms = [];
  let failures = 0;
  for (let i = 0; i < n; i++) {
    const [x, y] = at[i % 2];
    const t0 = performance.now();
    try {
      await page.mouse.move(x, y);
      ms.push(performance.now() - t0);
    } catch (e) {
      failures++;
    }
  }
  return { ms, failures };
}

function print(name, s) {
  const ms = s.ms.sort((a, b) => a - b);
  const q = (p) => ms[Math.min(ms.length - 1, Math.floor(p * ms.length))];
  console.log(`${name.padEnd(34)} median ${q(0.5).toFixed(2).padStart(6)} ms  p95 ${q(0.95).toFixed(2).padStart(6)} ms  ` +
              `max ${ms[ms.length - 1].toFixed(2).padStart(6)} ms  (${ms.length} moves, ${s.failures} failures)`);
}

await series(20);
print('Playwright moves, no overlay', await series(moves));
const cdp = await context.newCDPSession(page);
await cdp.send('DOM.enable');
await cdp.send('Overlay.enable');
await cdp.send('Overlay.setInspectMode', {
  mode: 'searchForNode',
  highlightConfig: { showInfo: true, showStyles: true, contentColor: { r: 111, g: 168, b: 220, a: 0.66 } },
});
print('Playwright moves, inspect mode', await series(moves));
await cdp.send('Overlay.setInspectMode', { mode: 'none', highlightConfig: {} });
await page.close();
await browser.close();
