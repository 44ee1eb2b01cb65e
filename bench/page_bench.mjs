// Driven by bench_page (page_bench.cpp), which serves the manager's page
// through the bridge: in Debian's chromium at the window's size, the time
// to draw a 10,000-entry folder (from the double click on it to the first
// frame painted with its rows), the time from one search keystroke over it
// to the frame showing the result, each the median of 5, the time to open a
// 100,000-entry folder (median of 3), and the time from a
// "transfer-progress" event leaving the program to the frame showing it in
// its task row, with 8 transfers each sending an event every 10 ms; the
// opening of the 100,000 again in a chromium no driver watches the network
// of; then in WebKitGTK (the windows' engine) the draw of the 10,000 entries
// and the opening of the 100,000. The last line is chromium's draw median in
// milliseconds.
import { launchBareChromium, launchChromium, launchWebKit, webkitMissing } from '../tests/browser/engines.mjs';

const RUNS = 5;
const TRANSFERS = 8;
const INTERVAL_MS = 10;
const EVENTS = 300;

const median = (v) => {
  const s = [...v].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const pct = (v, p) => [...v].sort((a, b) => a - b)[Math.min(v.length - 1, Math.floor(p * v.length))];
const ms = (x) => x.toFixed(1);

// Resolves with the time of the end of the next frame: after its style,
// layout and paint, which run once its animation callbacks are done.
function helpers() {
  window.afterPaint = () => new Promise((resolve) => requestAnimationFrame(() => {
    const ch = new MessageChannel();
    ch.port1.onmessage = () => resolve(performance.now());
    ch.port2.postMessage(0);
  }));
  window.settled = (check) => new Promise((resolve) => {
    if (check()) { resolve(); return; }
    const watch = new MutationObserver(() => { if (check()) { watch.disconnect(); resolve(); } });
    watch.observe(document.getElementById('files'), { childList: true, subtree: true, attributes: true });
  });
}
// The time from the double click on the root's folder `name` to the first
// frame painted with its rows, then back to the root.
async function openTime(page, { name, first }) {
  const t = await page.evaluate(async ({ name, first }) => {
    const t0 = performance.now();
    document.querySelector(`#file-rows tr[data-name="${name}"]`).dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));
    await window.settled(() => document.getElementById('table-area').getAttribute('aria-busy') === 'false'
      && document.querySelector(`#file-rows tr[data-name="${first}"]`));
    const t = (await window.afterPaint()) - t0;
    document.querySelector('#breadcrumb .root').click();
    return t;
  }, { name, first });
  await page.waitFor(() => document.getElementById('table-area').getAttribute('aria-busy') === 'false'
    && document.querySelector('#file-rows tr[data-name="big"]'), null, 30000);
  return t;
}
const BIG = { name: 'big', first: '项目资料 0000' };
const HUGE = { name: 'huge', first: '项目资料 00000' };
const HUGE_RUNS = 3;

const url = process.argv[2];
const chromiumPage = await launchChromium({ width: 1100, height: 720 });
try {
  const page = chromiumPage.playwright;
  const problems = chromiumPage.problems;
  await page.goto(url);
  await page.evaluate(() => window.bridgeTest.ready());
  await page.evaluate(helpers);
  await page.waitForFunction(() => document.querySelector('#file-rows tr[data-name="big"]')
    && document.getElementById('table-area').getAttribute('aria-busy') === 'false', null, { timeout: 30000 });

  const draws = [];
  const searches = [];
  for (let i = 0; i < RUNS; i++) {
    draws.push(await page.evaluate(async () => {
      const t0 = performance.now();
      document.querySelector('#file-rows tr[data-name="big"]').dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));
      await window.settled(() => document.getElementById('table-area').getAttribute('aria-busy') === 'false'
        && document.querySelector('#file-rows tr[data-name="项目资料 0000"]'));
      return (await window.afterPaint()) - t0;
    }));
    // One keystroke in the search box over the whole folder, then Escape.
    await page.evaluate(() => {
      window.keyAt = null;
      window.shownAt = null;
      const search = document.getElementById('search');
      search.addEventListener('keydown', () => { window.keyAt = performance.now(); }, { capture: true, once: true });
      // After the page's own handler: the table is drawn by then.
      search.addEventListener('input', () => { window.afterPaint().then((t) => { window.shownAt = t; }); }, { once: true });
    });
    await page.focus('#search');
    await page.keyboard.press('7');
    await page.waitForFunction(() => window.shownAt !== null);
    searches.push(await page.evaluate(() => window.shownAt - window.keyAt));
    const shown = await page.evaluate(() => document.querySelectorAll('#file-rows tr').length);
    if (shown === 0) throw new Error('the search showed nothing');
    await page.keyboard.press('Escape');
    await page.click('#breadcrumb .root');
    await page.waitForFunction(() => document.getElementById('table-area').getAttribute('aria-busy') === 'false'
      && document.querySelector('#file-rows tr[data-name="big"]'));
  }

  const huge = [];
  for (let i = 0; i < HUGE_RUNS; i++) huge.push(await openTime(chromiumPage, HUGE));

  // Progress with the big folder shown, as during a real download.
  await page.dblclick('#file-rows tr[data-name="big"]');
  await page.waitForFunction(() => document.getElementById('table-area').getAttribute('aria-busy') === 'false'
    && document.querySelector('#file-rows tr[data-name="项目资料 0000"]'));
  const progress = await page.evaluate(async ({ transfers, interval, events }) => {
    const delays = [];
    let wrong = 0;
    const pending = [];
    host.listen('transfer-progress', (p) => {
      if (!p.sent_us) return;
      // The page's own handler ran first: the row must show this event.
      const pctText = `${Math.round((p.done * 100) / p.total)}%`;
      const row = document.querySelector(`#task-list li[data-key="t-${p.id}"] .task-pct`);
      if (!row || !row.textContent.startsWith(pctText)) wrong += 1;
      pending.push(window.afterPaint().then((t) => delays.push(performance.timeOrigin + t - p.sent_us / 1000)));
    });
    await host.invoke('bench_progress', { transfers, interval_ms: interval, events });
    await Promise.all(pending);
    return { delays, wrong };
  }, { transfers: TRANSFERS, interval: INTERVAL_MS, events: EVENTS });
  if (problems.length) throw new Error(`page errors: ${problems.join('; ')}`);

  // The same opening in a chromium that no driver watches the network of
  // (playwright's copy of every WebSocket message is no part of the page's
  // work).
  const bare = await launchBareChromium({ width: 1100, height: 720, url });
  const bareHuge = [];
  try {
    for (let tries = 0; ; tries++) {
      try {
        if (await bare.evaluate(() => document.readyState === 'complete' && !!window.bridgeTest)) break;
      } catch (e) {
        if (tries > 200) throw e;  // the page's context is replaced while it loads
      }
      await new Promise((r) => setTimeout(r, 50));
    }
    await bare.evaluate(() => window.bridgeTest.ready());
    await bare.evaluate(helpers);
    await bare.waitFor(() => document.querySelector('#file-rows tr[data-name="big"]')
      && document.getElementById('table-area').getAttribute('aria-busy') === 'false', null, 30000);
    // Warmed up as the other one is by the draws before.
    await openTime(bare, BIG);
    for (let i = 0; i < HUGE_RUNS; i++) bareHuge.push(await openTime(bare, HUGE));
  } finally {
    await bare.close();
  }

  // The windows' engine: the same folders in WebKitGTK.
  let webkit = null;
  const missing = webkitMissing();
  if (!missing) {
    const wk = await launchWebKit({ width: 1100, height: 720 });
    try {
      await wk.goto(url);
      await wk.evaluate(() => window.bridgeTest.ready());
      await wk.evaluate(helpers);
      await wk.waitFor(() => document.querySelector('#file-rows tr[data-name="big"]')
        && document.getElementById('table-area').getAttribute('aria-busy') === 'false', null, 30000);
      webkit = { draws: [], huge: [] };
      for (let i = 0; i < RUNS; i++) webkit.draws.push(await openTime(wk, BIG));
      for (let i = 0; i < HUGE_RUNS; i++) webkit.huge.push(await openTime(wk, HUGE));
    } finally {
      await wk.close();
    }
  }

  console.log(`draw of 10000 entries, ${RUNS} runs (ms): ${draws.map(ms).join(' ')}`);
  console.log(`search keystroke over them, ${RUNS} runs (ms): ${searches.map(ms).join(' ')}`);
  console.log(`progress events: ${progress.delays.length} (${TRANSFERS} transfers, one each every ${INTERVAL_MS} ms), `
    + `rows not showing their event: ${progress.wrong}`);
  console.log(`progress_to_row_p99_ms: ${ms(pct(progress.delays, 0.99))}`);
  console.log(`progress_to_row_median_ms: ${ms(median(progress.delays))}`);
  console.log(`search_median_ms: ${ms(median(searches))}`);
  console.log(`open of 100000 entries, ${HUGE_RUNS} runs (ms): ${huge.map(ms).join(' ')}`);
  console.log(`huge_open_median_ms: ${ms(median(huge))}`);
  console.log(`open of 100000 entries, no driver on the network, ${HUGE_RUNS} runs (ms): ${bareHuge.map(ms).join(' ')}`);
  console.log(`huge_open_undriven_median_ms: ${ms(median(bareHuge))}`);
  if (webkit) {
    console.log(`webkitgtk: draw of 10000 entries, ${RUNS} runs (ms): ${webkit.draws.map(ms).join(' ')}`);
    console.log(`webkitgtk: open of 100000 entries, ${HUGE_RUNS} runs (ms): ${webkit.huge.map(ms).join(' ')}`);
    console.log(`webkit_draw_median_ms: ${ms(median(webkit.draws))}`);
    console.log(`webkit_huge_open_median_ms: ${ms(median(webkit.huge))}`);
  } else {
    console.log(`webkitgtk: not measured: ${missing}`);
  }
  console.log(`draw_median_ms: ${ms(median(draws))}`);
} finally {
  await chromiumPage.close();
}
