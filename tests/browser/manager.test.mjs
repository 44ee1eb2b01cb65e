// The manager's real page and commands in Debian's chromium, through the
// test bridge (ferrant_gui_bridge, named by FERRANT_GUI_BRIDGE).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

const bridgeProgram = process.env.FERRANT_GUI_BRIDGE;
let bridge, url, browser, dataDir;

before(async () => {
  assert.ok(bridgeProgram, 'FERRANT_GUI_BRIDGE names the bridge program');
  dataDir = mkdtempSync(join(tmpdir(), 'ferrant-browser-'));
  bridge = spawn(bridgeProgram, [dataDir], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: bridge.stdout });
  url = await new Promise((resolve, reject) => {
    lines.once('line', resolve);
    bridge.once('exit', (code) => reject(new Error(`bridge ended with ${code}`)));
  });
  assert.match(url, /^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{32}\/index\.html$/);
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
});

after(async () => {
  await browser?.close();
  bridge?.stdin.end();
  rmSync(dataDir, { recursive: true, force: true });
});

async function openPage() {
  const page = await browser.newPage();
  const problems = [];
  page.on('console', (m) => { if (m.type() === 'error') problems.push(m.text()); });
  page.on('pageerror', (e) => problems.push(String(e)));
  await page.goto(url);
  await page.evaluate(() => window.bridgeTest.ready());
  return { page, problems };
}

test('the page lists, adds and removes servers through the real commands', async () => {
  const { page, problems } = await openPage();
  assert.equal(await page.title(), 'VANTREL 文件远程管理');
  await page.fill('#fp', `  ${'AB'.repeat(32)}\n`);
  await page.fill('#note', ' 办公室 ');
  await page.click('button[type=submit]');
  await page.waitForSelector('#devices li');
  assert.equal(await page.textContent('#devices li .fp'), 'ab'.repeat(32));
  assert.equal(await page.textContent('#devices li .name'), '办公室');

  // The same number again is refused with the store's own text.
  await page.fill('#fp', 'ab'.repeat(32));
  await page.click('button[type=submit]');
  await page.waitForFunction(() => document.getElementById('error').textContent !== '');
  assert.equal(await page.textContent('#error'), '该服务器已在列表中');

  await page.click('#devices li button');
  await page.waitForFunction(() => document.querySelectorAll('#devices li').length === 0);
  assert.equal(await page.textContent('#status'), '未连接');
  assert.deepEqual(problems, []);
  await page.close();
});

test('answers are JSON or plain text, and argument failures name the key', async () => {
  const { page } = await openPage();
  const out = await page.evaluate(async () => {
    const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
    return {
      status: await settle(host.invoke('connection_status', {})),
      badId: await settle(host.invoke('device_remove', { id: '1' })),
      fraction: await settle(host.invoke('device_remove', { id: 1.5 })),
      huge: await settle(host.invoke('device_remove', { id: 2 ** 64 })),
      missing: await settle(host.invoke('device_update_note', { id: 1 })),
      wrongCase: await settle(host.invoke('Device_List', {})),
      notConnected: await settle(host.invoke('list', { path: '/' })),
      sep: host.sep,
    };
  });
  assert.deepEqual(out.status.ok, { connected: false, remote: '', fingerprint: '', mode: '', generation: 0 });
  assert.equal(out.badId.err, 'command `device_remove`: argument `id` must be an unsigned 64-bit integer');
  assert.equal(out.fraction.err, out.badId.err);
  assert.equal(out.huge.err, out.badId.err);
  assert.equal(out.missing.err, 'command `device_update_note`: argument `note` is missing');
  assert.equal(out.wrongCase.err, 'command Device_List not found');
  assert.equal(out.notConnected.err, '未连接服务器');
  assert.equal(out.sep, '/');
  await page.close();
});

test('a pending dialog does not hold up other commands; drops arrive as paths', async () => {
  const { page } = await openPage();
  const out = await page.evaluate(async () => {
    const opened = new Promise((r) => host.listen('bridge-dialog', r));
    const dropped = new Promise((r) => host.listen('drag-drop', r));
    const saving = host.invoke('save_dialog', { fileName: '报告.txt' });
    const shown = await opened;
    const status = await host.invoke('connection_status', {});
    window.bridgeTest.answerDialog('/home/用户/报告.txt');
    const chosen = await saving;
    const cancelling = host.invoke('pick_directory', {});
    window.bridgeTest.answerDialog(null);
    const cancelled = await cancelling;
    window.bridgeTest.drop(['/tmp/a b.txt', '/tmp/目录']);
    return { shown, status: status.connected, chosen, cancelled, dropped: await dropped };
  });
  assert.deepEqual(out.shown, { kind: 'save', file_name: '报告.txt' });
  assert.equal(out.status, false);
  assert.equal(out.chosen, '/home/用户/报告.txt');
  assert.equal(out.cancelled, null);
  assert.deepEqual(out.dropped, { paths: ['/tmp/a b.txt', '/tmp/目录'] });
  await page.close();
});

test('a wrong token gets nothing, and garbled messages get an error', async () => {
  const wrong = url.replace(/\/[0-9a-f]{32}\//, `/${'0'.repeat(32)}/`);
  const page = await browser.newPage();
  const response = await page.goto(wrong);
  assert.equal(response.status(), 403);
  assert.equal(await page.evaluate(() => typeof window.host), 'undefined');

  const { page: good } = await openPage();
  const errors = [];
  good.on('console', (m) => errors.push(m.text()));
  await good.evaluate(() => window.bridgeTest.sendRaw('{"type":"invoke","id":1,'));
  await good.waitForFunction(() => true);
  const after = await good.evaluate(() => host.invoke('connection_status', {}));
  assert.equal(after.connected, false);
  assert.ok(errors.some((e) => e.startsWith('bridge: malformed message')), errors.join('\n'));
  await page.close();
  await good.close();
});
