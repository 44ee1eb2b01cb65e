// Both programs' pages against each other: the file server's page installs
// the real service under the service manager and shares a folder; the
// manager's page (its bridge reading the same loopback rendezvous and STUN
// server as its configuration) adds the server's number, connects, uploads a
// folder and downloads it again; the service stopped and started from its
// page is lost and found again by the manager.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, join } from 'node:path';
import { addShareThroughDialog, startService, serviceSettled } from './service_fixture.mjs';
import { startBridge, openPage, toastIs, rowsAre, row, shown, open, pick, b3, bytes, taskState, onConfirm } from './manager_fixture.mjs';

let service, managerEnv, serverPage, managerPage, number, local;
const serverProblems = [];
let managerProblems = [];

before(async () => {
  service = await startService();
  managerEnv = await startBridge({ network: service.network });
  local = mkdtempSync(join(tmpdir(), 'ferrant-e2e-'));
});

after(async () => {
  await managerEnv?.stop();
  await service?.stop();
  if (local) rmSync(local, { recursive: true, force: true });
});

// Every file below `root`, by its path relative to it.
const filesBelow = (root) => readdirSync(root, { recursive: true })
  .filter((p) => statSync(join(root, p)).isFile()).sort();
const shareDir = () => join(service.dir, 'share', '传输');
const serverText = (sel) => serverPage.textContent(sel);
const serverToast = (want, ms = 30000) => serverPage.waitForFunction(
  (w) => document.getElementById('toast').textContent === w, want, { timeout: ms });

test('the file server page installs the service, shares a folder and shows the server number', async () => {
  serverPage = await service.context.newPage();
  serverPage.on('console', (m) => { if (m.type() === 'error') serverProblems.push(m.text()); });
  serverPage.on('pageerror', (e) => serverProblems.push(String(e)));
  await serverPage.goto(service.url);
  await serverToast('文件服务器服务已安装并启动（开机自动运行）', 60000);
  await serviceSettled(serverPage);

  mkdirSync(shareDir(), { recursive: true });
  await addShareThroughDialog(serverPage, shareDir());
  assert.equal(await serverText('#share-list .share-name'), `📁 ${basename(shareDir())}`);
  // Restarted with the share, and registered at the rendezvous server.
  await serviceSettled(serverPage, { online: true });
  await serverPage.waitForFunction(() => document.getElementById('run-badge').textContent === '运行中', null,
    { timeout: 30000 });

  // The running service reports its number to the window that installed it.
  await serverPage.waitForFunction(() => /^[0-9a-f]{64}$/.test(document.getElementById('fingerprint').textContent),
    null, { timeout: 30000 });
  number = await serverText('#fingerprint');
  assert.equal(b3(join(service.data, 'identity', 'cert.der')), number);
});

test('the manager adds that number, connects, uploads a folder and downloads it again', async () => {
  assert.ok(number, 'the server number is known');
  const up = join(local, 'up', '资料');
  mkdirSync(join(up, 'deep'), { recursive: true });
  writeFileSync(join(up, 'note.txt'), '你好');
  writeFileSync(join(up, 'empty.bin'), '');
  writeFileSync(join(up, 'big.bin'), bytes(5 << 20, 3));
  writeFileSync(join(up, 'deep', 'small.bin'), bytes(70000, 4));

  ({ page: managerPage, problems: managerProblems } = await openPage(managerEnv));
  const page = managerPage;
  await onConfirm(page, () => true);
  await page.click('#btn-add-server');
  await page.fill('#server-fp', number.toUpperCase());
  await page.fill('#server-note', '端到端');
  await page.click('#server-save');
  await shown(page);
  assert.equal(await page.textContent('#conn-server'), '端到端');
  const share = basename(shareDir());
  await rowsAre(page, [share]);

  await open(page, share, []);
  await page.evaluate((p) => window.bridgeTest.answerDialog(p), `${up}/`);
  await page.click('#tb-upload-dir');
  await toastIs(page, '开始上传文件夹 资料');
  assert.equal(await taskState(page, '资料'), '完成');
  await row(page, '资料').waitFor();
  const files = filesBelow(up);
  assert.deepEqual(files, ['big.bin', join('deep', 'small.bin'), 'empty.bin', 'note.txt']);
  assert.deepEqual(filesBelow(join(shareDir(), '资料')), files);

  const into = join(local, 'down');
  mkdirSync(into);
  await pick(page, '资料');
  await page.evaluate((p) => window.bridgeTest.answerDialog(p), into);
  await page.click('#tb-download');
  await toastIs(page, '开始下载 1 项');
  assert.equal(await taskState(page, '资料', '⬇'), '完成');
  assert.deepEqual(filesBelow(join(into, '资料')), files);
  for (const f of files) {
    assert.equal(b3(join(shareDir(), '资料', f)), b3(join(up, f)), `uploaded ${f}`);
    assert.equal(b3(join(into, '资料', f)), b3(join(up, f)), `downloaded ${f}`);
  }
});

test('the service stopped from its page is lost by the manager, and found again once started', async () => {
  assert.ok(managerPage, 'the manager is connected');
  const page = managerPage;
  await serverPage.click('#btn-stop');
  await serverToast('服务已停止');
  await serverPage.waitForFunction(() => document.getElementById('run-badge').textContent === '已停止');
  // The manager's page sees the connection gone: "disconnected", no rows.
  // A connection the stopping service did not close ends by its idle timeout.
  await page.waitForFunction(() => document.getElementById('conn-badge').textContent === '已断开', null,
    { timeout: 90000 });
  assert.equal(await page.textContent('#conn-state'), '已断开');
  assert.equal(await page.textContent('#conn-server'), '—');
  assert.equal(await page.locator('#file-rows tr').count(), 0);

  await serverPage.click('#btn-start');
  await serviceSettled(serverPage, { online: true });
  await page.click('#server-list li .name');
  await shown(page);
  const share = basename(shareDir());
  await rowsAre(page, [share]);
  await open(page, share, ['资料']);
  await open(page, '资料', ['deep', 'big.bin', 'empty.bin', 'note.txt']);
  assert.deepEqual(managerProblems, []);
  assert.deepEqual(serverProblems, []);
});
