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
// deployment configuration. `control(line)` sends a control line and
// resolves with its answer line (the bridge's own controls, and the call
// controls count, delay, fail and emit); `calls(command)` resolves with the
// number of calls of `command` so far; `notice()` resolves with the next
// notice line.
export async function startBridge({ server = false, network } = {}) {
  const program = process.env.FERRANT_GUI_BRIDGE;
  assert.ok(program, 'FERRANT_GUI_BRIDGE names the bridge program');
  const dataDir = mkdtempSync(join(tmpdir(), 'ferrant-browser-'));
  const args = [dataDir];
  if (server) args.push('--server');
  if (network) {
    writeFileSync(join(dataDir, 'network.json'), JSON.stringify(network));
    args.push('--config', join(dataDir, 'network.json'));
  }
  const child = spawn(program, args, { stdio: ['pipe', 'pipe', 'inherit'] });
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
  const url = await nextLine();
  assert.match(url, /^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{32}\/index\.html$/);
  const info = server ? JSON.parse(await nextLine()) : null;
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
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
    },
  };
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
