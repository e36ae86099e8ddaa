// The same operations as cdp_bench, through Playwright's connectOverCDP to the same
// Chromium. Prints one JSON object: {operation: mean milliseconds}.
//   node bench.mjs PORT BASE OTHER   (ZELVO_PLAYWRIGHT: the path of playwright-core's index.mjs)
const { chromium } = await import(process.env.ZELVO_PLAYWRIGHT || 'playwright-core');

const [port, base, other] = process.argv.slice(2);
const tableScript = (sel) => Array.from(document.querySelector(sel).querySelectorAll('tr'),
  (tr) => Array.from(tr.querySelectorAll('td,th'), (c) => c.innerText.trim()));

const browser = await chromium.connectOverCDP(`http://127.0.0.1:${port}`);
const context = browser.contexts()[0];
const tabs = [];
for (let i = 0; i < 10; i++) {
  const p = await context.newPage();
  await p.goto(`${base}/cdp/bench_tab.html?other=${other}`, { waitUntil: 'load' });
  tabs.push(p);
}
const table = await context.newPage();
await table.goto(`${base}/cdp/table.html`);
for (const p of tabs) {
  for (let i = 0; i < 200; i++) {
    const frames = p.frames();
    let ready = 0;
    for (const f of frames) ready += await f.locator('#frame-target').count();
    if (frames.length === 4 && ready === 3) break;
    await new Promise((r) => setTimeout(r, 20));
  }
}
await tabs[0].bringToFront();

const results = {};
async function measure(name, iterations, fn) {
  for (let i = 0; i < 3; i++) await fn();
  const t0 = performance.now();
  for (let i = 0; i < iterations; i++) await fn();
  results[name] = (performance.now() - t0) / iterations;
}

const p0 = tabs[0];
await measure('count_present', 200, () => p0.locator('#target').count());
await measure('count_missing_all_seq', 50, async () => {
  let found = 0;
  for (const p of tabs) for (const f of p.frames()) found += await f.locator('#does-not-exist').count();
  if (found) throw new Error('found a missing element');
});
await measure('count_missing_all_batched', 50, async () => {
  const all = [];
  for (const p of tabs) for (const f of p.frames()) all.push(f.locator('#does-not-exist').count());
  await Promise.all(all);
});
await measure('click_main', 50, () => p0.locator('#target').click());
const oopif = p0.frames()[p0.frames().length - 1];
await measure('click_oopif', 50, () => oopif.locator('#frame-target').click());
await p0.locator('#field').focus();
await measure('type_11_chars', 50, () => p0.keyboard.type('hello world'));
await measure('press_ctrl_a', 100, () => p0.keyboard.press('Control+a'));
await measure('insert_text', 100, () => p0.keyboard.insertText('你好，世界 hello 😀'));
await measure('fill', 100, () => p0.locator('#field').fill('filled text 填入'));
await measure('table_read_1000', 30, async () => {
  const rows = await table.evaluate(tableScript, '#data');
  if (rows.length !== 1001) throw new Error('wrong row count');
});

for (const p of [...tabs, table]) await p.close();
await browser.close();
console.log(JSON.stringify(results));
