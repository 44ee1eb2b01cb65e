// The file server's real page and commands in Debian's chromium, through the
// test bridge (corbel_gui_bridge), with the real service manager, the real
// program installed and run as the service (with a rendezvous and a STUN
// server on loopback), a stand-in firewall shell and a local HTTPS release
// server, as service_fixture.mjs sets them up.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { appendFileSync, existsSync, mkdirSync, readFileSync, realpathSync, symlinkSync } from 'node:fs';
import { join } from 'node:path';
import { addShareThroughDialog, serviceSettled, startService, until } from './service_fixture.mjs';

let service, dir, data, url, context, control;

before(async () => {
  service = await startService();
  ({ dir, data, url, context, control } = service);
});

after(async () => { await service?.stop(); });

let page;
const problems = [];
const text = (sel) => page.textContent(sel);
const waitText = (sel, want, ms = 30000) =>
  page.waitForFunction(([s, w]) => document.querySelector(s)?.textContent === w, [sel, want], { timeout: ms });
// Every toast the page shows, in order, from its first script on. Two toasts
// can land within one frame (a background update check's right after a
// command's), so a wait reads this log rather than the toast on screen.
function recordToasts() {
  window.__toasts = [];
  window.__toastsRead = 0;
  document.addEventListener('DOMContentLoaded', () => {
    new MutationObserver((records) => {
      for (const r of records) {
        if (r.addedNodes.length > 0) window.__toasts.push([...r.addedNodes].map((n) => n.textContent).join(''));
      }
    }).observe(document.getElementById('toast'), { childList: true });
  });
}
// Waits for `want` among the toasts shown since the last one waited for.
async function waitToast(want, ms = 30000) {
  try {
    await page.waitForFunction((w) => {
      const i = window.__toasts.indexOf(w, window.__toastsRead);
      if (i < 0) return false;
      window.__toastsRead = i + 1;
      return true;
    }, want, { timeout: ms });
  } catch (e) {
    const seen = await page.evaluate(() => window.__toasts.slice(window.__toastsRead)).catch(() => ['(page gone)']);
    throw new Error(`toast "${want}" not shown; the page showed ${JSON.stringify(seen)}: ${e.message}`);
  }
}
const status = () => page.evaluate(() => host.invoke('svc_status', {}));
const calls = async (command) => Number(await control(`count ${command}`));
// What the toast shows now, or null when it is hidden.
const toastNow = () => page.evaluate(() => {
  const t = document.getElementById('toast');
  return t.hidden ? null : t.textContent;
});

// Waits until a save (and the service's restart) is over and the restarted
// service runs, as the page also sees it: a restart asked for while the
// service is still starting is refused, and a page that has not yet seen it
// running saves without one.
async function settled() {
  await page.waitForSelector('body:not(.saving)', { timeout: 30000 });
  await serviceSettled(page);
}

// Adds a share through the folder dialog and waits until the service runs with it.
async function addShare(path) {
  await addShareThroughDialog(page, path);
  await serviceSettled(page);
}

test('with no service the page installs it without a click', async () => {
  page = await context.newPage();
  await page.addInitScript(recordToasts);
  page.on('console', (m) => { if (m.type() === 'error') problems.push(m.text()); });
  page.on('pageerror', (e) => problems.push(String(e)));
  await page.goto(url);
  assert.equal(await page.title(), 'VANTREL 文件服务器');
  assert.equal(await text('#share-list'), '尚未添加共享目录');
  // The banner is up at once, while the elevated installation runs.
  await page.waitForSelector('#install-banner:not([hidden])', { timeout: 10000 });
  assert.equal(await text('#install-title'), '正在安装文件服务器服务…');
  // No number yet: nothing to copy.
  await waitText('#run-badge', '未安装', 10000);
  assert.equal(await text('#fingerprint'), '未启动');
  assert.equal(await page.isDisabled('#btn-copy'), true);
  await waitToast('文件服务器服务已安装并启动（开机自动运行）', 60000);
  assert.equal(await page.isHidden('#install-banner'), true);
  assert.ok(existsSync(join(dir, 'programs', 'VANTREL Server', 'corbel-gui.exe')));
  // Running without shares: waiting for its configuration.
  await waitText('#run-badge', '待配置', 30000);
  assert.equal(await text('#online-state'), '待配置');
  assert.equal(await page.getAttribute('#run-badge', 'class'), 'badge green');
});

test('shares are added, made read-only and removed, and a path with markup stays text', async () => {
  const plain = join(dir, 'share', '文档');
  const marked = join(dir, 'share', '<img src=x onerror=window.__pwned=1>');
  mkdirSync(plain, { recursive: true });
  mkdirSync(marked, { recursive: true });
  const toasts = [];
  await page.exposeFunction('__toast', (t) => toasts.push(t));
  await page.evaluate(() => new MutationObserver(() => window.__toast(document.getElementById('toast').textContent))
    .observe(document.getElementById('toast'), { childList: true, characterData: true, subtree: true }));
  await addShare(plain);
  assert.ok(toasts.includes('配置已保存，正在重启服务生效…'), toasts.join(' | '));
  assert.equal(await text('#share-list .share-name'), '📁 文档');
  assert.equal(await page.getAttribute('#share-list .share-name', 'title'), plain);

  // The same folder again: refused, nothing saved.
  await addShare(plain);
  await until(() => toasts.includes('该目录已在共享列表中'), 'the duplicate refused');
  assert.equal(await page.locator('#share-list .share').count(), 1);

  await addShare(marked);
  await page.waitForFunction(() => document.querySelectorAll('#share-list .share').length === 2);
  assert.equal(await page.locator('#share-list .share-name').nth(1).textContent(),
    '📁 <img src=x onerror=window.__pwned=1>');
  assert.equal(await page.locator('#share-list img').count(), 0);
  await page.locator('#share-list .share input[type=checkbox]').nth(0).check();
  await until(() => {
    const cfg = JSON.parse(readFileSync(join(data, 'server-config.json'), 'utf8'));
    return cfg.shared_dirs.length === 2 && cfg.shared_dirs[0].readonly === true;
  }, 'the read-only flag on disk');
  await settled();
  const saved = JSON.parse(readFileSync(join(data, 'server-config.json'), 'utf8'));
  assert.deepEqual(saved.shared_dirs, [{ path: plain, readonly: true }, { path: marked, readonly: false }]);
  assert.equal(saved.prevent_sleep, true);

  // The running service takes the shares up; the mounts are shown as text.
  await until(async () => (await text('#current-shares')).includes('、'), 'both shares mounted', 60000,
    () => `toasts ${toasts.join(' | ')}`);
  assert.equal(await page.locator('#current-shares *').count(), 0);

  await page.locator('#share-list .share button').nth(1).click();
  await until(() => JSON.parse(readFileSync(join(data, 'server-config.json'), 'utf8')).shared_dirs.length === 1,
    'the removal on disk');
  assert.equal(await page.locator('#share-list .share').count(), 1);

  // A folder picked through a link is listed by its real path, as it is saved.
  await settled();
  const real = join(dir, 'share', '照片');
  mkdirSync(real, { recursive: true });
  symlinkSync(join(dir, 'share'), join(dir, 'via'));
  await addShare(join(dir, 'via', '照片'));
  await page.waitForFunction(() => document.querySelectorAll('#share-list .share').length === 2);
  assert.equal(await page.locator('#share-list .share-name').nth(1).getAttribute('title'), realpathSync(real));
  await page.locator('#share-list .share button').nth(1).click();
  await until(() => JSON.parse(readFileSync(join(data, 'server-config.json'), 'utf8')).shared_dirs.length === 1,
    'the linked share removed');
  await settled();
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
});

test('the server number is shown and copied, and fits beside its buttons at the minimum size', async () => {
  // The running service reports it: the window that installed it shows it.
  await page.waitForFunction(() => /^[0-9a-f]{64}$/.test(document.getElementById('fingerprint').textContent));
  const number = await text('#fingerprint');
  const cert = join(data, 'identity', 'cert.der');
  assert.equal(execFileSync('b3sum', ['--no-names', cert], { encoding: 'utf8' }).trim(), number);
  await page.waitForSelector('#btn-copy:not([disabled])');
  await page.click('#btn-copy');
  await waitToast('编号已复制，请发给管理端');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), number);

  await page.setViewportSize({ width: 720, height: 560 });
  const heights = await page.evaluate(() => ['btn-copy', 'btn-regen', 'btn-start']
    .map((id) => document.getElementById(id).getBoundingClientRect().height));
  assert.ok(heights[0] === heights[2] && heights[1] === heights[2], `button heights ${heights.join(' ')}`);
  await page.setViewportSize({ width: 1280, height: 720 });
});

test('the service is stopped and started, and its log is followed', async () => {
  // Past the restart of the last share removal: a stop meanwhile is refused.
  await settled();
  await page.waitForFunction(() => document.getElementById('log-view').textContent.length > 0, null,
    { timeout: 30000 });
  await page.waitForSelector('#btn-stop:not([disabled])');
  await page.click('#btn-stop');
  await waitToast('服务已停止');
  await waitText('#run-badge', '已停止');
  assert.equal(await page.getAttribute('#run-badge', 'class'), 'badge grey');
  assert.equal(await text('#online-state'), '—');
  assert.equal(await page.isDisabled('#btn-start'), false);
  // A double click while the start is under way starts once.
  const controls = await calls('svc_control');
  assert.equal(await control('delay svc_control 300'), 'delayed');
  await page.dblclick('#btn-start');
  await page.waitForFunction(() => document.getElementById('run-badge').className === 'badge green', null,
    { timeout: 30000 });
  assert.equal(await calls('svc_control'), controls + 1);
  // The view follows the log: its newest kept line shows up.
  await until(async () => {
    const tail = await page.evaluate(() => host.invoke('svc_log', {}));
    return tail.length > 0 && (await text('#log-view')).split('\n').includes(tail[tail.length - 1]);
  }, 'the newest log line', 30000);
  assert.equal(await page.locator('#log-view *').count(), 0);
});

test('the log view follows the log as written, texts written again included, and marks lines left out', async () => {
  const log = join(data, 'service.log');
  assert.ok(existsSync(log), log);
  const stamp = () => new Date().toISOString().replace('T', ' ').slice(0, 23);
  const write = (texts) => appendFileSync(log, texts.map((t) => `[${stamp()}] [corbel] INFO ${t}\n`).join(''));
  const viewLines = () => page.evaluate(() => document.getElementById('log-view').textContent.split('\n'));
  const count = (lines, t) => lines.filter((l) => l === t).length;
  // A text the log holds again, as after a restart of the service, shows again.
  write(['跟随检查：服务已启动']);
  await until(async () => count(await viewLines(), '跟随检查：服务已启动') === 1, 'the first line', 30000);
  write(['跟随检查：服务已启动']);
  await until(async () => count(await viewLines(), '跟随检查：服务已启动') === 2, 'the same text again', 30000);
  // Scrolled up to read, the view stays where the reader is as lines come
  // in; back at the end, it follows again.
  write(Array.from({ length: 80 }, (_, i) => `跟随检查：翻阅 ${i}`));
  await until(async () => (await viewLines()).at(-1) === '跟随检查：翻阅 79', 'a screenful and more', 30000);
  const scrolled = () => page.evaluate(() => {
    const v = document.getElementById('log-view');
    return { top: v.scrollTop, atEnd: v.scrollTop + v.clientHeight >= v.scrollHeight - 4 };
  });
  await page.evaluate(() => { document.getElementById('log-view').scrollTop = 10; });
  write(['跟随检查：读者在上方时写入']);
  await until(async () => (await viewLines()).at(-1) === '跟随检查：读者在上方时写入', 'a line written while scrolled up', 30000);
  assert.deepEqual(await scrolled(), { top: 10, atEnd: false });
  await page.evaluate(() => { const v = document.getElementById('log-view'); v.scrollTop = v.scrollHeight; });
  write(['跟随检查：读者回到末尾后写入']);
  await until(async () => (await viewLines()).at(-1) === '跟随检查：读者回到末尾后写入', 'a line written at the end', 30000);
  assert.equal((await scrolled()).atEnd, true);
  // More lines between two polls than one answer holds: all of them, in order.
  const many = Array.from({ length: 450 }, (_, i) => `跟随检查：第 ${String(i).padStart(4, '0')} 行`);
  write(many);
  await until(async () => (await viewLines()).at(-1) === many.at(-1), 'the last of 450 lines', 30000);
  let lines = await viewLines();
  assert.deepEqual(lines.slice(-450), many);
  assert.equal(count(lines, '…（日志行过多，中间部分未显示）'), 0);
  // Far more than the view follows between two polls: the view goes on
  // at the end and says where lines were left out.
  const flood = Array.from({ length: 2600 }, (_, i) => `跟随检查：大量 ${String(i).padStart(4, '0')}`);
  write(flood);
  await until(async () => (await viewLines()).at(-1) === flood.at(-1), 'the last of 2,600 lines', 30000);
  lines = await viewLines();
  const marker = lines.lastIndexOf('…（日志行过多，中间部分未显示）');
  assert.ok(marker > 0, 'a marker where lines were left out');
  assert.deepEqual(lines.slice(marker + 1), flood.slice(flood.length - (lines.length - marker - 1)));
  assert.equal(new Set(lines.filter((l) => l.startsWith('跟随检查：大量'))).size, lines.filter((l) => l.startsWith('跟随检查：大量')).length);
});

test('a new server number replaces the old one and the service runs with it', async () => {
  const old = await text('#fingerprint');
  // Refused while the service runs: the button is off, and the command says why.
  assert.equal(await page.isDisabled('#btn-regen'), true);
  const refused = await page.evaluate(() => host.invoke('regen_identity', {}).then(() => 'ok', (e) => e));
  assert.equal(refused, '请先停止服务，再更换服务器编号');

  await page.click('#btn-stop');
  await waitText('#run-badge', '已停止');
  let asked = '';
  page.once('dialog', (d) => { asked = d.message(); d.accept(); });
  await page.click('#btn-regen');
  await waitToast('已更换——请把新编号发给管理端');
  assert.match(asked, /^确定更换服务器编号？\n\n· 旧编号立即作废/);
  const fresh = await text('#fingerprint');
  assert.match(fresh, /^[0-9a-f]{64}$/);
  assert.notEqual(fresh, old);
  assert.ok(!existsSync(join(data, 'identity.swap')));

  await page.click('#btn-start');
  await until(async () => (await status()).fingerprint === fresh, 'the service reporting the new number', 60000);
  assert.equal((await status()).running, true);
});

test('a service removed while the window is open: the banner offers the installation again', async () => {
  await page.evaluate(() => host.invoke('svc_uninstall', {}));
  await page.waitForSelector('#install-banner:not([hidden])', { timeout: 10000 });
  assert.equal(await text('#install-title'), '文件服务器服务未安装');
  assert.equal(await page.isVisible('#btn-retry-install'), true);
  await page.click('#btn-retry-install');
  await waitToast('文件服务器服务已安装并启动（开机自动运行）', 60000);
  assert.equal(await page.isHidden('#install-banner'), true);
});

test('the service-program synchronisation: a finish without a message shows no empty toast', async () => {
  await control('emit service-binary-syncing null');
  await waitText('#sync-line', '正在自动同步服务程序——请在系统确认框中选择「是」…');
  await page.evaluate(() => { document.getElementById('toast').hidden = true; });
  assert.equal(await control('emit service-binary-sync-finished {"ok":true,"message":""}'), 'emitted');
  await page.waitForSelector('#sync-line', { state: 'hidden' });
  await page.evaluate(() => host.invoke('svc_status', {}));
  assert.notEqual(await toastNow(), '');
});

// The check examines the installed program by its Windows path; this
// platform's program path is refused before the diagnosis shell runs.
test('the firewall check examines the installed program', async () => {
  const answer = await page.evaluate(() => host.invoke('firewall_diagnostic', {}).then((r) => r, (e) => e));
  assert.equal(answer, 'absolute_local_drive_path_required');
});

test('an update check finds the newer release and shows its notes as text', async () => {
  await page.click('#btn-check-update');
  await waitToast('发现新版本 v99.0.0');
  assert.equal(await page.isVisible('#update-card'), true);
  assert.equal(await text('#update-version'), '新版本 v99.0.0');
  assert.equal(await text('#update-notes'), '<b>新功能</b>：更快');
  assert.equal(await page.locator('#update-notes b').count(), 0);
  // Installed, then offered again: the button is the offer's again.
  await control('emit update-installed null');
  await waitText('#btn-update-now', '安装完成');
  await control('emit update-available {"version":"99.0.1","notes":null}');
  await waitText('#update-version', '新版本 v99.0.1');
  assert.equal(await text('#btn-update-now'), '立即更新');
  // The start-up check and the program's own notice offer the same release
  // and may show the card again at any time (on a slow machine, right after
  // the close), so the close is judged within the page's turn that runs it.
  const closed = await page.evaluate(() => {
    document.getElementById('btn-update-close').click();
    return document.getElementById('update-card').hidden;
  });
  assert.equal(closed, true);
  assert.deepEqual(problems, []);
  await page.close();
});
