// The work of step_bench through Playwright (playwright-core, connectOverCDP) on the same
// Chromium and pages: locator.click() on the button of the card page and on the button in
// the frame of another site, a 1,000-row table read with page.evaluate, and a match count
// on the page with 26 frames. Prints {case: {median, mean, runs, failed}} in milliseconds.
//   ZELVO_PLAYWRIGHT=/path/to/node_modules/playwright-core/index.mjs node steps.mjs PORT BASE OTHER
const { chromium } = await import(process.env.ZELVO_PLAYWRIGHT || 'playwright-core');

const [port, base, other] = process.argv.slice(2);
const browser = await chromium.connectOverCDP(`http://127.0.0.1:${port}`);
const context = browser.contexts()[0];

// The page as the only tab, once `ready` holds.
async function onlyTab(url, ready) {
  const page = await context.newPage();
  await page.goto(url);
  for (const p of context.pages()) if (p !== page) await p.close();
  for (let i = 0; i < 300 && !(await ready(page)); i++) await new Promise((r) => setTimeout(r, 20));
  return page;
}

async function measure(runs, fn) {
  const ms = [];
  let failed = 0;
  for (let i = -2; i < runs; i++) {
    const t0 = performance.now();
    let ok = false;
    try { ok = await fn(); } catch (e) { console.error(String(e)); }
    const t = performance.now() - t0;
    if (i < 0) continue;
    if (ok) ms.push(t); else failed++;
  }
  ms.sort((a, b) => a - b);
  const median = ms.length ? (ms.length % 2 ? ms[(ms.length - 1) / 2] : (ms[ms.length / 2 - 1] + ms[ms.length / 2]) / 2) : 0;
  const mean = ms.length ? ms.reduce((a, b) => a + b, 0) / ms.length : 0;
  return { median, mean, runs: ms.length, failed };
}

const framesWith = async (page, sel) => {
  let n = 0;
  for (const f of page.frames()) if (f !== page.mainFrame()) n += (await f.locator(sel).count()) > 0 ? 1 : 0;
  return n;
};

const out = {};
{
  const page = await onlyTab(`${base}/web/bench_click.html?other=${other}`, async (p) => (await framesWith(p, '#cross-btn')) === 1);
  let clicks = 0;
  out.click_main = await measure(20, async () => { await page.locator('#buy').click(); clicks++; return true; });
  const shown = Number(await page.locator('#count').textContent());
  if (shown < clicks) out.click_main.failed += clicks - shown;
  const frame = page.frames().find((f) => f.url().includes('frame_cross.html'));
  out.click_oopif = await measure(20, async () => { await frame.locator('#cross-btn').click(); return true; });
}
{
  const page = await onlyTab(`${base}/cdp/table.html`, async (p) => (await p.locator('#data tr').count()) === 1001);
  const tableScript = (sel) => Array.from(document.querySelector(sel).querySelectorAll('tr'),
    (tr) => Array.from(tr.querySelectorAll('td,th'), (c) => c.innerText.trim()));
  out.table_read_1000 = await measure(5, async () => (await page.evaluate(tableScript, '#data')).length === 1001);
}
{
  const page = await onlyTab(`${base}/web/bench_frames.html?other=${other}`, async (p) => (await framesWith(p, '#frame-target')) === 25);
  out.count_26_frames = await measure(50, async () => (await page.locator('#target').count()) === 1);
}
await browser.close();
console.log(JSON.stringify(out));
