// The manager's bridge program (FERRANT_GUI_BRIDGE) and Debian's chromium,
// shared by the manager's page suites.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

// Starts the bridge (with a file server and rendezvous on loopback when
// `server`); `control(line)` sends a control line and resolves with its
// answer line; `notice()` resolves with the next notice line.
export async function startBridge({ server = false } = {}) {
  const program = process.env.FERRANT_GUI_BRIDGE;
  assert.ok(program, 'FERRANT_GUI_BRIDGE names the bridge program');
  const dataDir = mkdtempSync(join(tmpdir(), 'ferrant-browser-'));
  const child = spawn(program, server ? [dataDir, '--server'] : [dataDir], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  const early = [];
  const notices = [];
  const noticeWaiters = [];
  lines.on('line', (l) => {
    // The program's own log lines share standard output.
    if (/^\[\d{4}-\d\d-\d\d /.test(l)) return;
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
    control(line) {
      const answer = nextLine();
      child.stdin.write(`${line}\n`);
      return answer;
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
// uncaught exceptions of the page.
export async function openPage(env, { storage } = {}) {
  const page = await env.browser.newPage({ viewport: { width: 1280, height: 800 } });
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
