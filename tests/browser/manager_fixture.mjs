// The manager's bridge program (FERRANT_GUI_BRIDGE) and Debian's chromium,
// shared by the manager's page suites.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

// Starts the bridge: with a file server and rendezvous on loopback when
// `server`, or with `network` (the content of a config.json) as the
// deployment configuration. With `link` ({ rate } in bytes a second) the
// bridge and the browser run in a network namespace of their own, whose
// loopback carries everything at that rate behind a short queue, as a slow
// link does: the QUIC between the manager and the server both ways, and the
// page's own few bytes. Needs root. `control(line)` sends a control line and
// resolves with its answer line (the bridge's own controls, and the call
// controls count, delay, fail and emit); `calls(command)` resolves with the
// number of calls of `command` so far; `notice()` resolves with the next
// notice line.
export async function startBridge({ server = false, network, link } = {}) {
  const program = process.env.FERRANT_GUI_BRIDGE;
  assert.ok(program, 'FERRANT_GUI_BRIDGE names the bridge program');
  const dataDir = mkdtempSync(join(tmpdir(), 'ferrant-browser-'));
  const args = [dataDir];
  if (server) args.push('--server');
  if (network) {
    writeFileSync(join(dataDir, 'network.json'), JSON.stringify(network));
    args.push('--config', join(dataDir, 'network.json'));
  }
  let chromiumPath = '/usr/bin/chromium';
  const ns = link ? slowLoopback(link.rate) : null;
  if (ns) {
    chromiumPath = join(dataDir, 'chromium-in-namespace');
    writeFileSync(chromiumPath, `#!/bin/sh\nexec ip netns exec ${ns} /usr/bin/chromium "$@"\n`, { mode: 0o755 });
  }
  const child = ns
    ? spawn('ip', ['netns', 'exec', ns, program, ...args], { stdio: ['pipe', 'pipe', 'inherit'] })
    : spawn(program, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  const early = [];
  const notices = [];
  const noticeWaiters = [];
  const logs = [];
  lines.on('line', (l) => {
    // The program's own log lines share standard output.
    if (/^\[\d{4}-\d\d-\d\d /.test(l)) {
      logs.push(l);
      if (logs.length > 2000) logs.shift();
      return;
    }
    if (l.startsWith('notice ')) {
      const w = noticeWaiters.shift();
      if (w) w(l.slice(7)); else notices.push(l.slice(7));
      return;
    }
    const w = waiting.shift();
    if (w) w(l); else early.push(l);
  });
  const failures = [];
  child.once('exit', (code) => { for (const f of failures.splice(0)) f(new Error(`bridge ended with ${code}`)); });
  const nextLine = () => new Promise((resolve, reject) => {
    if (early.length) { resolve(early.shift()); return; }
    waiting.push(resolve);
    failures.push(reject);
  });
  let url, info, browser;
  try {
    url = await nextLine();
    assert.match(url, /^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{32}\/index\.html$/);
    info = server ? JSON.parse(await nextLine()) : null;
    browser = await chromium.launch({ executablePath: chromiumPath, args: ['--no-sandbox'] });
  } catch (e) {
    // The namespace outlives the test run otherwise.
    if (ns) {
      child.kill();
      execFileSync('ip', ['netns', 'delete', ns]);
    }
    throw e;
  }
  return {
    url,
    info,
    browser,
    dataDir,
    // The program's latest log lines.
    logs,
    control(line) {
      const answer = nextLine();
      child.stdin.write(`${line}\n`);
      return answer;
    },
    async calls(command) {
      return Number(await this.control(`count ${command}`));
    },
    // The next "notice" line of the bridge (a held listing released).
    notice() {
      return new Promise((resolve) => { if (notices.length) resolve(notices.shift()); else noticeWaiters.push(resolve); });
    },
    async stop() {
      await browser.close();
      child.stdin.end();
      await new Promise((r) => (child.exitCode !== null ? r() : child.once('exit', r)));
      rmSync(dataDir, { recursive: true, force: true });
      if (ns) execFileSync('ip', ['netns', 'delete', ns]);
    },
  };
}

// A network namespace whose loopback, up with 1,500-byte frames, sends at
// `rate` bytes a second through a token bucket with 100 ms of queue (tbf:
// netem and the classful queues are missing from some kernels, this one's
// among them). Returns its name.
function slowLoopback(rate) {
  const ns = `ferrantlink${process.pid}`;
  execFileSync('ip', ['netns', 'add', ns]);
  try {
    execFileSync('ip', ['-n', ns, 'link', 'set', 'lo', 'mtu', '1500', 'up']);
    execFileSync('ip', ['netns', 'exec', ns, 'tc', 'qdisc', 'add', 'dev', 'lo', 'root', 'tbf', 'rate', `${rate * 8}bit`,
      'burst', '32kb', 'latency', '100ms']);
  } catch (e) {
    execFileSync('ip', ['netns', 'delete', ns]);
    throw e;
  }
  return ns;
}

// A fresh page on the bridge; `problems` collects console errors and
// uncaught exceptions of the page. With `clock` the page's time is
// Playwright's fake clock, running until the test pauses it.
export async function openPage(env, { storage, viewport = { width: 1280, height: 800 }, clock = false } = {}) {
  const page = await env.browser.newPage({ viewport });
  if (clock) await page.clock.install();
  const problems = [];
  page.on('console', (m) => { if (m.type() === 'error') problems.push(m.text()); });
  page.on('pageerror', (e) => problems.push(String(e)));
  if (storage) {
    await page.addInitScript((s) => {
      if (sessionStorage.getItem('seeded')) return;
      sessionStorage.setItem('seeded', '1');
      localStorage.clear();
      for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v);
    }, storage);
  }
  await page.goto(env.url);
  await page.evaluate(() => window.bridgeTest.ready());
  return { page, problems };
}

// Connected to the bridge's test server, which is added when the list lacks it.
export async function connectedTo(env, page) {
  const list = await page.evaluate(() => host.invoke('device_list', {}));
  if (!list.some((d) => d.fingerprint === env.info.fingerprint.toLowerCase())) {
    await page.evaluate((fp) => host.invoke('device_add', { fingerprint: fp, note: '测试服务器' }), env.info.fingerprint);
    await page.reload();
    await page.evaluate(() => window.bridgeTest.ready());
  }
  await shown(page);
}

// What the suites wait for and do on the page.
// A timeout names the toast the page showed instead.
export const toastIs = async (page, t) => {
  try {
    await page.waitForFunction((t) => {
      const e = document.getElementById('toast');
      return !e.hidden && e.textContent === t;
    }, t);
  } catch (err) {
    const seen = await page.evaluate(() => {
      const e = document.getElementById('toast');
      return e.hidden ? '(none)' : e.textContent;
    }).catch(() => '(page gone)');
    throw new Error(`toast "${t}" not shown; the page shows ${seen}: ${err.message}`);
  }
};
// The rows once no listing is under way.
export const rowsAre = (page, names) => page.waitForFunction((names) => {
  const now = [...document.querySelectorAll('#file-rows tr')].map((r) => r.dataset.name);
  return document.getElementById('table-area').getAttribute('aria-busy') === 'false'
    && JSON.stringify(now) === JSON.stringify(names);
}, names);
export const row = (page, name) => page.locator(`#file-rows tr[data-name="${name.replace(/["\\]/g, '\\$&')}"]`);
// The status poll can show the badge before the connect itself has answered:
// a server still named "连接中…" is not connected yet.
export const shown = (page) => page.waitForFunction(() => document.getElementById('conn-badge').textContent === '已连接'
  && document.querySelectorAll('#file-rows tr').length > 0
  && ![...document.querySelectorAll('#server-list .name')].some((n) => n.textContent === '连接中…'),
null, { timeout: 30000 });
// A folder row opened by double click, once its rows are there.
export async function open(page, name, expect) {
  await row(page, name).dblclick();
  if (expect) await rowsAre(page, expect);
}
// Row clicks with modifiers.
export const pick = (page, name, modifiers = []) => row(page, name).locator('td:nth-child(2)').click({ modifiers });
export const b3 = (path) => execFileSync('b3sum', ['--no-names', path], { encoding: 'utf8' }).trim();
// Bytes that differ from file to file, so a mixed-up copy shows.
export const bytes = (n, seed) => {
  const b = Buffer.alloc(n);
  for (let i = 0; i < n; i += 4) b.writeUInt32LE((Math.imul(i + 1, 2654435761) ^ seed) >>> 0, Math.min(i, n - 4));
  return b;
};
// The end state of the last download (⬇) or upload (⬆) task of that name.
export const taskState = (page, name, icon = '⬆') => page.waitForFunction(({ name, icon }) => {
  for (const li of [...document.querySelectorAll('#task-list li')].reverse()) {
    if (li.querySelector('.task-icon').textContent !== icon) continue;
    const shown = li.querySelector('.task-name').textContent;
    // A folder transfer is named by its root, then by the file under way.
    if (shown === name || shown.startsWith(`${name}/`)) {
      const s = li.querySelector('.task-state').textContent;
      if (s === '完成' || s === '已取消' || s.startsWith('失败：')) return s;
      return false;
    }
  }
  return false;
}, { name, icon }, { timeout: 60000 }).then((h) => h.jsonValue());
// Answers the page's own questions (its confirmation dialog) as they open,
// as page.on('dialog') would the engine's: `decide(text)` is true for
// 确定, false for 取消. A later call replaces the earlier `decide`.
const deciders = new WeakMap();
export async function onConfirm(page, decide) {
  const first = !deciders.has(page);
  deciders.set(page, decide);
  if (!first) return;
  await page.exposeFunction('confirmAnswer', (text) => deciders.get(page)(text));
  const watch = () => {
    const start = () => {
      if (window.confirmWatched) return;
      window.confirmWatched = true;
      const d = document.getElementById('confirm-dialog');
      new MutationObserver(() => {
        if (d.hidden || d.dataset.asked === '1') return;
        d.dataset.asked = '1';
        window.confirmAnswer(document.getElementById('confirm-text').textContent).then((yes) => {
          delete d.dataset.asked;
          document.getElementById(yes ? 'confirm-ok' : 'confirm-cancel').click();
        });
      }).observe(d, { attributes: true, attributeFilter: ['hidden'] });
    };
    if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start); else start();
  };
  await page.addInitScript(watch);
  await page.evaluate(watch);
}
