// The manager's page against a real file server on loopback, reached
// through the test rendezvous: connecting, browsing, the operations of the
// explorer, failover, and server names that carry markup.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startBridge, openPage, connectedTo, toastIs, rowsAre, row, shown, open, pick, b3, bytes, taskState, onConfirm } from './manager_fixture.mjs';

const READ_ONLY = '文件服务器端开启了只读模式，不能修改';
let env, docs;

before(async () => {
  env = await startBridge({ server: true });
  docs = env.info.docs;
  writeFileSync(join(docs, 'small.txt'), 'x'.repeat(1023));
  writeFileSync(join(docs, 'k.bin'), 'x'.repeat(1024));
  writeFileSync(join(docs, 'kk.md'), 'x'.repeat(1536));
  writeFileSync(join(docs, '.profile'), 'x'.repeat(7));
  mkdirSync(join(docs, 'sub'));
  writeFileSync(join(docs, 'sub', 'inner.txt'), 'inner');
  mkdirSync(join(docs, 'aaa'));
});

after(async () => { await env?.stop(); });

const text = (page, sel) => page.textContent(sel);
const rows = (page) => page.$$eval('#file-rows tr', (l) => l.map((r) => r.dataset.name));
const cells = (page, name) => page.$eval(`#file-rows tr[data-name="${name}"]`, (r) => [...r.children].map((c) => c.textContent));
const crumbs = (page) => page.$$eval('#breadcrumb span', (l) => l.map((s) => s.textContent).join(''));
const connected = (page) => connectedTo(env, page);
// A drop of the page's own drag type onto `selector`.
async function dropOn(page, selector, paths, ctrlKey = false) {
  await page.evaluate(({ selector, paths, ctrlKey }) => {
    const dt = new DataTransfer();
    dt.setData('application/x-p2p-paths', JSON.stringify(paths));
    const target = document.querySelector(selector);
    target.dispatchEvent(new DragEvent('dragover', { dataTransfer: dt, bubbles: true, cancelable: true, ctrlKey }));
    target.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true, ctrlKey }));
  }, { selector, paths, ctrlKey });
}

test('add and connect, browse, breadcrumb, tree, sort, search, Backspace; a late listing is dropped', async () => {
  const { page, problems } = await openPage(env);
  await page.click('#btn-add-server');
  await page.fill('#server-fp', ` ${env.info.fingerprint.toUpperCase()} `);
  await page.fill('#server-note', '测试服务器');
  await page.click('#server-save');
  await shown(page);
  assert.equal(await text(page, '#conn-server'), '测试服务器');
  assert.equal(await text(page, '#conn-state'), '已连接');
  assert.equal(await page.getAttribute('#server-list li', 'title'), '已连接——点击其他服务器可切换');
  assert.deepEqual(await rows(page), ['docs', 'locked']);
  assert.deepEqual(await cells(page, 'docs'), ['📁', 'docs', await cells(page, 'docs').then((c) => c[2]), '文件夹', '—']);
  await page.waitForFunction(() => document.querySelectorAll('#tree li.share').length === 2);
  assert.deepEqual(await page.$$eval('#tree li', (l) => l.map((i) => i.textContent)), ['📁 docs', '📁 locked']);
  assert.equal(await page.isDisabled('#tb-mkdir'), true);
  assert.equal(await page.isDisabled('#tb-refresh'), false);

  await open(page, 'docs', ['aaa', 'sub', '.profile', 'a.txt', 'k.bin', 'kk.md', 'small.txt']);
  assert.equal(await crumbs(page), '🖥/docs');
  assert.equal(await text(page, '#tree li.active'), '📁 docs');
  assert.deepEqual((await cells(page, 'small.txt')).slice(3), ['文本文档', '1023 B']);
  assert.deepEqual((await cells(page, 'k.bin')).slice(3), ['BIN 文件', '1.0 KB']);
  assert.deepEqual((await cells(page, 'kk.md')).slice(3), ['Markdown 文档', '1.5 KB']);
  assert.deepEqual((await cells(page, '.profile')).slice(3), ['文件', '7 B']);
  assert.match((await cells(page, 'a.txt'))[2], /^\d{4}\/\d\d\/\d\d \d\d:\d\d$/);

  // Size: folders stay first either way; the tie-break turns with the order.
  await page.click('th[data-key=size]');
  await rowsAre(page, ['aaa', 'sub', 'a.txt', '.profile', 'small.txt', 'k.bin', 'kk.md']);
  await page.click('th[data-key=size]');
  await rowsAre(page, ['sub', 'aaa', 'kk.md', 'k.bin', 'small.txt', '.profile', 'a.txt']);
  assert.equal(await text(page, 'th[data-key=size]'), '大小 ▼');
  assert.equal(await page.evaluate(() => [localStorage.getItem('sort-key'), localStorage.getItem('sort-asc')].join()), 'size,0');
  await page.click('th[data-key=name]');
  await rowsAre(page, ['aaa', 'sub', '.profile', 'a.txt', 'k.bin', 'kk.md', 'small.txt']);

  await page.fill('#search', 'K');
  await rowsAre(page, ['k.bin', 'kk.md']);
  await page.fill('#search', 'zzz');
  await rowsAre(page, []);
  assert.equal(await text(page, '#table-empty'), '没有与搜索匹配的项');
  await page.press('#search', 'Escape');
  assert.equal(await page.inputValue('#search'), '');
  await rowsAre(page, ['aaa', 'sub', '.profile', 'a.txt', 'k.bin', 'kk.md', 'small.txt']);

  await open(page, 'sub', ['inner.txt']);
  assert.equal(await crumbs(page), '🖥/docs/sub');
  await page.click('#breadcrumb .seg:text-is("docs")');
  await rowsAre(page, ['aaa', 'sub', '.profile', 'a.txt', 'k.bin', 'kk.md', 'small.txt']);
  await pick(page, 'aaa');
  await page.keyboard.press('Backspace');
  await rowsAre(page, ['docs', 'locked']);
  assert.equal(await crumbs(page), '🖥');

  // The listing of docs/sub is held at the server; the user goes on to
  // locked; the late rows never replace locked's.
  assert.equal(await env.control('hold list 1500 docs/sub'), 'held');
  await page.click('#tree li[data-name=docs]');
  await rowsAre(page, ['aaa', 'sub', '.profile', 'a.txt', 'k.bin', 'kk.md', 'small.txt']);
  await page.dblclick('#file-rows tr[data-name=sub]');
  assert.equal(await env.notice(), 'holding');
  await page.click('#tree li[data-name=locked]');
  await rowsAre(page, ['b.txt']);
  assert.equal(await env.notice(), 'released');
  await page.evaluate(() => host.invoke('list', { path: 'docs/sub' }));
  await page.evaluate(() => host.invoke('list', { path: 'docs/sub' }));
  assert.deepEqual(await rows(page), ['b.txt']);
  assert.equal(await crumbs(page), '🖥/locked');
  assert.deepEqual(problems, []);
  await page.close();
});

test('auto-connect rules, a second connect refused, cancel with a late answer, disconnect', async () => {
  // Two servers and no remembered one: no connect at start.
  const { page: first } = await openPage(env);
  await connected(first);
  await first.evaluate(() => host.invoke('device_add', { fingerprint: 'cd'.repeat(32), note: '别的' }));
  await first.close();
  const { page, problems } = await openPage(env);
  await page.waitForFunction(() => document.querySelectorAll('#server-list li').length === 2);
  await page.evaluate(() => host.invoke('connection_status', {}));
  assert.equal(await page.$$eval('.name', (l) => l.some((n) => n.textContent === '连接中…')), false);
  await page.close();

  // The remembered one is connected, whatever the count.
  const seeded = await openPage(env, { storage: { 'last-server-fp': env.info.fingerprint } });
  await connected(seeded.page);
  await seeded.page.close();

  const other = await openPage(env, { storage: { 'last-server-fp': 'ee'.repeat(32) } });
  const p = other.page;
  await p.waitForFunction(() => document.querySelectorAll('#server-list li').length === 2);
  // The connect's listing probe is held: the connect stays pending, long
  // enough that the second click meets it on a loaded machine.
  assert.equal(await env.control('hold list 10000 '), 'held');
  await p.click('#server-list li:first-child .name');
  await p.waitForFunction(() => document.querySelector('#server-list li:first-child .name').textContent === '连接中…');
  assert.equal(await env.notice(), 'holding');
  await p.click('#server-list li:nth-child(2) .name');
  await toastIs(p, '正在执行操作，请稍候…');
  await p.click('#server-list li:first-child .more');
  assert.deepEqual(await p.$$eval('#menu .item', (m) => m.map((i) => i.textContent)), ['取消连接', '编辑…', '删除']);
  await p.click('#menu .item:text-is("取消连接")');
  await toastIs(p, '连接已取消');
  assert.equal(await env.notice(), 'released');
  await p.evaluate(() => host.invoke('list', { path: '' }).catch(() => null));
  await p.evaluate(() => host.invoke('connection_status', {}));
  assert.notEqual(await text(p, '#conn-badge'), '已连接');
  assert.equal(await text(p, '#toast'), '连接已取消');
  assert.equal(await text(p, '#table-empty'), '未连接——请在左侧连接服务器');

  // Connect by click, then disconnect from the menu.
  await p.click('#server-list li:first-child .name');
  await connected(p);
  assert.equal(await p.$eval('#server-list li:first-child .dot', (d) => d.classList.contains('lit')), true);
  await p.click('#server-list li:first-child .more');
  assert.deepEqual(await p.$$eval('#menu .item', (m) => m.map((i) => i.textContent)), ['断开连接', '编辑…', '删除']);
  await p.click('#menu .item:text-is("断开连接")');
  await toastIs(p, '已断开');
  assert.equal(await text(p, '#conn-badge'), '未连接');
  assert.equal(await text(p, '#conn-server'), '—');
  assert.equal(await text(p, '#tree'), '连接后显示');

  // The extra server goes again.
  await onConfirm(p, () => true);
  await p.click('#server-list li:nth-child(2) .more');
  await p.click('#menu .item:text-is("删除")');
  await toastIs(p, '服务器已删除');
  assert.deepEqual(problems, []);
  assert.deepEqual(other.problems, []);
  await p.close();
});

test('rename, new folder, copy, cut and paste, drops inside the page, delete; the root and a read-only share refuse', async () => {
  const { page, problems } = await openPage(env);
  await connected(page);
  const confirms = [];
  await onConfirm(page, (t) => { confirms.push(t); return true; });

  // The root holds the shares: nothing is changed there.
  await pick(page, 'docs');
  await page.keyboard.press('Control+c');
  await toastIs(page, '请先进入共享文件夹内操作');
  await page.click('#table-area', { button: 'right', position: { x: 300, y: 300 } });
  assert.deepEqual(await page.$$eval('#menu .item', (m) => m.map((i) => i.textContent)), ['刷新']);
  await page.keyboard.press('Escape');
  await page.click('#breadcrumb .root');

  await open(page, 'docs', ['aaa', 'sub', '.profile', 'a.txt', 'k.bin', 'kk.md', 'small.txt']);
  await pick(page, 'a.txt');
  await page.keyboard.press('F2');
  assert.equal(await page.inputValue('#rename-name'), 'a.txt');
  assert.equal(await text(page, '#rename-where'), '位置：/docs');
  await page.keyboard.press('Escape');
  assert.equal(await page.isVisible('#rename-dialog'), false);
  await page.keyboard.press('F2');
  await page.fill('#rename-name', 'x/y.txt');
  await page.keyboard.press('Enter');
  await toastIs(page, '请输入新名称（不含路径）');
  // A double click on 确定 while the rename is under way renames once.
  await page.fill('#rename-name', ' /b.txt/ ');
  const moves = await env.calls('move_entry');
  assert.equal(await env.control('delay move_entry 300'), 'delayed');
  await page.dblclick('#rename-ok');
  await toastIs(page, '重命名完成');
  assert.equal(await env.calls('move_entry'), moves + 1);
  await rowsAre(page, ['aaa', 'sub', '.profile', 'b.txt', 'k.bin', 'kk.md', 'small.txt']);
  assert.equal(readFileSync(join(docs, 'b.txt'), 'utf8'), 'hello');

  await page.click('#tb-mkdir');
  assert.equal(await text(page, '#mkdir-where'), '位置：/docs');
  await page.keyboard.press('Enter');
  await toastIs(page, '请输入文件夹名称');
  await page.fill('#mkdir-name', ' 新建 ');
  const mkdirs = await env.calls('mkdir');
  assert.equal(await env.control('delay mkdir 300'), 'delayed');
  await page.dblclick('#mkdir-ok');
  await toastIs(page, '文件夹已创建');
  assert.equal(await env.calls('mkdir'), mkdirs + 1);
  await rowsAre(page, ['aaa', 'sub', '新建', '.profile', 'b.txt', 'k.bin', 'kk.md', 'small.txt']);

  // Copy into the new folder.
  await pick(page, 'b.txt');
  await page.keyboard.press('Control+c');
  await toastIs(page, '已复制 1 项');
  await open(page, '新建', []);
  await page.keyboard.press('Control+v');
  await toastIs(page, '复制完成 1 项');
  await rowsAre(page, ['b.txt']);
  assert.equal(readFileSync(join(docs, '新建', 'b.txt'), 'utf8'), 'hello');
  await page.keyboard.press('Backspace');
  await rowsAre(page, ['aaa', 'sub', '新建', '.profile', 'b.txt', 'k.bin', 'kk.md', 'small.txt']);

  // Cut two and paste in their own folder: nothing runs, both stay cut.
  await pick(page, 'k.bin');
  await pick(page, 'kk.md', ['Control']);
  await page.keyboard.press('Control+x');
  await toastIs(page, '已剪切 2 项——到目标位置后粘贴（Ctrl+V）');
  await page.keyboard.press('Control+v');
  assert.equal(await page.$$eval('#file-rows tr.cut', (l) => l.length), 2);
  assert.equal(await text(page, '#toast'), '已剪切 2 项——到目标位置后粘贴（Ctrl+V）');
  await page.keyboard.press('Escape');
  await toastIs(page, '已取消剪切');
  assert.equal(await page.$$eval('#file-rows tr.cut', (l) => l.length), 0);

  // Shift selects a range in view order; cut and paste moves.
  await pick(page, 'k.bin');
  await pick(page, 'small.txt', ['Shift']);
  assert.deepEqual(await page.$$eval('#file-rows tr.selected', (l) => l.map((r) => r.dataset.name)), ['k.bin', 'kk.md', 'small.txt']);
  await pick(page, 'kk.md');
  await page.keyboard.press('Control+x');
  await open(page, 'aaa', []);
  await page.keyboard.press('Control+v');
  await toastIs(page, '移动完成 1 项');
  await rowsAre(page, ['kk.md']);
  assert.equal(existsSync(join(docs, 'kk.md')), false);
  assert.equal(existsSync(join(docs, 'aaa', 'kk.md')), true);
  await page.click('#breadcrumb .seg:text-is("docs")');
  await rowsAre(page, ['aaa', 'sub', '新建', '.profile', 'b.txt', 'k.bin', 'small.txt']);

  // Drops: onto itself, into its own place or below itself are refused.
  await dropOn(page, '#file-rows tr[data-name="新建"]', ['docs/新建']);
  await toastIs(page, '不能移动/复制到自身或原位置');
  await dropOn(page, '#tree li[data-name=docs]', ['docs/新建']);
  await toastIs(page, '不能移动/复制到自身或原位置');
  await dropOn(page, '#file-rows tr[data-name=sub]', ['docs/small.txt']);
  await toastIs(page, '移动完成 1 项');
  await rowsAre(page, ['aaa', 'sub', '新建', '.profile', 'b.txt', 'k.bin']);
  await dropOn(page, '#file-rows tr[data-name=sub]', ['docs/k.bin'], true);
  await toastIs(page, '复制完成 1 项');
  assert.equal(existsSync(join(docs, 'sub', 'small.txt')), true);
  assert.equal(existsSync(join(docs, 'sub', 'k.bin')), true);
  assert.equal(existsSync(join(docs, 'k.bin')), true);

  // Delete with the confirmation; a folder goes with what it holds.
  await pick(page, '新建');
  await page.keyboard.press('Delete');
  await toastIs(page, '已删除 1 项');
  assert.equal(confirms.at(-1), '确定删除「新建」？\n此操作不可恢复。');
  await rowsAre(page, ['aaa', 'sub', '.profile', 'b.txt', 'k.bin']);
  assert.equal(existsSync(join(docs, '新建')), false);
  await pick(page, 'aaa');
  await pick(page, 'k.bin', ['Control']);
  await page.click('#tb-delete');
  await toastIs(page, '已删除 2 项');
  assert.equal(confirms.at(-1), '确定删除选中的 2 项？\n此操作不可恢复。');

  // A read-only share answers with the server's text.
  await page.click('#tree li[data-name=locked]');
  await rowsAre(page, ['b.txt']);
  await page.click('#tb-mkdir');
  await page.fill('#mkdir-name', 'x');
  await page.click('#mkdir-ok');
  await toastIs(page, READ_ONLY);
  assert.equal(await page.isVisible('#mkdir-dialog'), true);
  await page.click('#mkdir-cancel');
  assert.deepEqual(problems, []);
  await page.close();
});

test('menus, Ctrl+A, column widths kept and not sorting; a new connection generation empties the clipboard and lists again', async () => {
  const { page, problems } = await openPage(env);
  await connected(page);
  await open(page, 'docs');
  await row(page, 'sub').waitFor();
  await row(page, 'sub').click({ button: 'right' });
  assert.deepEqual(await page.$$eval('#menu .item', (m) => m.map((i) => i.textContent)), ['打开', '下载…', '剪切', '复制', '重命名', '删除']);
  await page.click('#breadcrumb');
  assert.equal(await page.isVisible('#menu'), false);
  await page.click('#table-area', { button: 'right', position: { x: 400, y: 380 } });
  assert.deepEqual(await page.$$eval('#menu .item', (m) => m.map((i) => i.textContent)),
    ['刷新', '新建文件夹', '上传文件到此…', '上传文件夹到此…']);
  await page.click('#breadcrumb');
  await pick(page, 'sub');
  await page.keyboard.press('Control+a');
  assert.equal(await page.$$eval('#file-rows tr.selected', (l) => l.length), (await rows(page)).length);
  assert.equal(await page.isDisabled('#tb-rename'), true);

  // At the window's default size the columns fill the area and no more,
  // even beside a long name.
  writeFileSync(join(docs, `${'很长的文件名'.repeat(12)}.txt`), 'long');
  await page.keyboard.press('F5');
  await row(page, `${'很长的文件名'.repeat(12)}.txt`).waitFor();
  // The name column is fitted at the resize event, a frame after the resize.
  const fitted = () => page.waitForFunction(() => {
    const area = document.getElementById('table-area').getBoundingClientRect();
    const size = document.querySelector('th[data-key=size]').getBoundingClientRect();
    return Math.abs(size.right - area.right) <= 1;
  }, null, { timeout: 5000 }).catch(() => {});
  await page.setViewportSize({ width: 1100, height: 720 });
  await fitted();
  const fit = await page.evaluate(() => ({
    area: document.getElementById('table-area').clientWidth,
    table: document.getElementById('file-table').getBoundingClientRect().width,
    scroll: document.getElementById('table-area').scrollWidth,
  }));
  assert.ok(fit.table <= fit.area && fit.scroll <= fit.area, JSON.stringify(fit));
  await page.setViewportSize({ width: 1280, height: 800 });
  await fitted();

  // Drag the size column's right edge: wider, stored, and no sort.
  const th = await page.$('th[data-key=size]');
  const box = await th.boundingBox();
  await page.mouse.move(box.x + box.width - 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width + 58, box.y + box.height / 2, { steps: 4 });
  await page.mouse.up();
  const stored = JSON.parse(await page.evaluate(() => localStorage.getItem('col-widths')));
  assert.equal(stored['col-size'], '150px');
  assert.equal(stored['col-name'], undefined);
  assert.equal(await text(page, 'th[data-key=size]'), '大小');
  assert.equal(await text(page, 'th[data-key=name]'), '名称 ▲');
  // A drag that ends below the header: the next click on a header sorts.
  const type = await (await page.$('th[data-key=type]')).boundingBox();
  await page.mouse.move(type.x + type.width - 2, type.y + type.height / 2);
  await page.mouse.down();
  await page.mouse.move(type.x + type.width + 20, type.y + 200, { steps: 4 });
  await page.mouse.up();
  await page.click('th[data-key=name]');
  assert.equal(await text(page, 'th[data-key=name]'), '名称 ▼');
  await page.click('th[data-key=name]');
  await page.reload();
  await shown(page);
  assert.equal(await page.$eval('#col-size', (c) => c.style.width), '150px');

  // A new connection behind the page's back (a new generation), with a
  // listing of the folder under way: at the next poll the clipboard is
  // emptied, the folder is listed again, the tree is loaded, and uploads work.
  await open(page, 'docs');
  await row(page, 'sub').waitFor();
  await pick(page, 'sub');
  await page.keyboard.press('Control+c');
  await toastIs(page, '已复制 1 项');
  assert.equal(await page.isDisabled('#tb-paste'), false);
  assert.equal(await env.control('hold list 2000 docs'), 'held');
  await page.keyboard.press('F5');
  assert.equal(await env.notice(), 'holding');
  // The page's polls see nothing of the disconnect, only the new generation.
  assert.equal(await env.control('refuse connection_status 暂停'), 'refusing');
  await page.evaluate(async () => {
    const [d] = await host.invoke('device_list', {});
    await host.invoke('client_disconnect', {});
    await host.invoke('connect_device', { deviceId: d.id });
  });
  assert.equal(await env.control('allow connection_status'), 'allowed');
  await page.waitForFunction(() => document.getElementById('tb-paste').disabled
    && document.getElementById('table-area').getAttribute('aria-busy') === 'false'
    && document.querySelector('#file-rows tr[data-name="sub"]')
    && document.querySelectorAll('#tree li.share').length === 2, null, { timeout: 10000 });
  assert.equal(await env.notice(), 'released');
  const local = mkdtempSync(join(tmpdir(), 'ferrant-local-'));
  writeFileSync(join(local, 'gen.txt'), 'gen');
  await page.evaluate((p) => window.bridgeTest.answerDialog(p), join(local, 'gen.txt'));
  await page.click('#tb-upload');
  await toastIs(page, '开始上传 gen.txt');
  assert.equal(await taskState(page, 'gen.txt'), '完成');
  rmSync(local, { recursive: true, force: true });
  assert.deepEqual(problems, []);
  await page.close();
});

// This server never lists "<", ">" or '"' in a name; character references
// show the same thing: drawn as markup they would turn into other text.
test('names from the server are shown as text everywhere', async () => {
  const evil = "&lt;img src=x onerror='window.pwned=1'&gt; &amp;.txt";
  const folder = '&lt;b&gt;粗体';
  // A name that reads backwards, and one with a line separator in it.
  const turned = 'report\u202Efdp.exe';
  const broken = 'a.txt\u2028确定删除「b.txt';
  writeFileSync(join(docs, turned), 'turned');
  writeFileSync(join(docs, broken), 'broken');
  writeFileSync(join(docs, evil), 'evil');
  mkdirSync(join(docs, folder), { recursive: true });
  writeFileSync(join(docs, folder, 'in.txt'), 'in');
  const { page, problems } = await openPage(env);
  await connected(page);
  const confirms = [];
  await onConfirm(page, (t) => { confirms.push(t); return false; });
  await open(page, 'docs');
  await row(page, evil).waitFor();
  assert.equal((await cells(page, evil))[1], evil);
  await pick(page, evil);
  await page.keyboard.press('F2');
  assert.equal(await page.inputValue('#rename-name'), evil);
  await page.click('#rename-cancel');
  await page.keyboard.press('Delete');
  await page.waitForSelector('#confirm-dialog', { state: 'hidden' });
  await page.keyboard.press('Control+c');
  await toastIs(page, '已复制 1 项');
  assert.equal(confirms[0], `确定删除「${evil}」？\n此操作不可恢复。`);
  for (const [name, shown] of [[turned, 'report\\u202Efdp.exe'], [broken, 'a.txt\\u2028确定删除「b.txt']]) {
    await pick(page, name);
    await page.keyboard.press('Delete');
    await page.waitForSelector('#confirm-dialog', { state: 'hidden' });
    assert.equal(confirms.at(-1), `确定删除「${shown}」？\n此操作不可恢复。`);
  }
  await open(page, folder, ['in.txt']);
  assert.equal(await crumbs(page), `🖥/docs/${folder}`);
  assert.equal(await page.$$eval('img, b', (l) => l.length), 0);
  assert.equal(await page.evaluate(() => window.pwned), undefined);
  assert.deepEqual(problems, []);
  await page.close();
});

test('failover: the primary dropped, the page stays connected with its rows and selection', async () => {
  const { page, problems } = await openPage(env);
  await connected(page);
  await open(page, 'docs');
  await page.waitForSelector('#file-rows tr[data-name="b.txt"]');
  await pick(page, 'b.txt');
  const before = await page.evaluate(() => host.invoke('connection_status', {}));
  assert.equal(await env.control('drop-primary'), 'dropped');
  const isV6 = (remote) => remote.startsWith('[');
  await page.waitForFunction(async (v6) => {
    const s = await host.invoke('connection_status', {});
    return s.connected && s.remote.startsWith('[') !== v6;
  }, isV6(before.remote), { polling: 100, timeout: 20000 });
  await page.keyboard.press('F5');
  await page.waitForSelector('#file-rows tr[data-name="b.txt"].selected');
  const after = await page.evaluate(() => host.invoke('connection_status', {}));
  assert.equal(after.generation, before.generation);
  assert.equal(await text(page, '#conn-badge'), '已连接');
  assert.deepEqual(await page.$$eval('#file-rows tr.selected', (l) => l.map((r) => r.dataset.name)), ['b.txt']);
  assert.equal(await crumbs(page), '🖥/docs');
  assert.deepEqual(problems, []);
  await page.close();
});

// Widths the bar of one task takes, recorded in the page as they change.
const watchBar = (page) => page.evaluate(() => {
  window.barWidths = [];
  new MutationObserver(() => {
    for (const f of document.querySelectorAll('#task-list li[data-key^="t-"] .fill')) {
      const w = parseFloat(f.style.width);
      const k = f.closest('li').dataset.key;
      const seen = window.barWidths.filter((x) => x.k === k);
      if (!seen.length || seen.at(-1).w !== w) window.barWidths.push({ k, w });
    }
  }).observe(document.getElementById('task-list'), { childList: true, subtree: true, attributes: true });
});
test('uploads through the dialogs and a desktop drop; downloads of one file, several and a folder', async () => {
  const local = mkdtempSync(join(tmpdir(), 'ferrant-local-'));
  writeFileSync(join(local, 'up.bin'), bytes(3 << 20, 1));
  mkdirSync(join(local, 'updir', 'deep'), { recursive: true });
  writeFileSync(join(local, 'updir', 'one.txt'), 'one');
  writeFileSync(join(local, 'updir', 'deep', 'two.bin'), bytes(2600000, 2));
  writeFileSync(join(local, 'dropped.txt'), 'dropped');
  mkdirSync(join(docs, 'big'));
  for (const i of [1, 2, 3]) writeFileSync(join(docs, 'big', `part${i}.bin`), bytes(2500000, 10 + i));
  writeFileSync(join(docs, 'con.txt'), 'reserved');
  const { page, problems } = await openPage(env);
  await connected(page);
  const asked = [];
  let agree = true;
  await onConfirm(page, (t) => { asked.push(t); return agree; });
  await open(page, 'docs');
  await row(page, 'big').waitFor();
  await watchBar(page);

  await page.evaluate((p) => window.bridgeTest.answerDialog(p), join(local, 'up.bin'));
  await page.click('#tb-upload');
  await toastIs(page, '开始上传 up.bin');
  assert.equal(await taskState(page, 'up.bin'), '完成');
  assert.equal(b3(join(docs, 'up.bin')), b3(join(local, 'up.bin')));
  await row(page, 'up.bin').waitFor();

  await page.evaluate((p) => window.bridgeTest.answerDialog(p), `${join(local, 'updir')}/`);
  await page.click('#tb-upload-dir');
  await toastIs(page, '开始上传文件夹 updir');
  assert.equal(await taskState(page, 'updir'), '完成');
  assert.equal(b3(join(docs, 'updir', 'deep', 'two.bin')), b3(join(local, 'updir', 'deep', 'two.bin')));
  assert.equal(readFileSync(join(docs, 'updir', 'one.txt'), 'utf8'), 'one');

  await page.evaluate((p) => window.bridgeTest.drop([p]), join(local, 'dropped.txt'));
  await toastIs(page, '开始上传 dropped.txt');
  assert.equal(await taskState(page, 'dropped.txt'), '完成');
  assert.equal(readFileSync(join(docs, 'dropped.txt'), 'utf8'), 'dropped');
  // The listing the drop's upload asked for has landed: it would redraw the
  // rows under the pick below.
  await row(page, 'dropped.txt').waitFor();
  await page.waitForFunction(() => document.getElementById('table-area').getAttribute('aria-busy') === 'false');

  // One file: the save dialog gets its name. Enter on the focused button
  // opens one dialog, not one for the button and one for the page's key.
  const saveAs = join(local, '另存.bin');
  await pick(page, 'up.bin');
  await page.waitForSelector('#tb-download:not([disabled])');
  const saves = await env.calls('save_dialog');
  await page.focus('#tb-download');
  await page.keyboard.press('Enter');
  await page.evaluate(() => host.invoke('connection_status', {}));
  assert.equal(await env.calls('save_dialog'), saves + 1);
  await page.evaluate((p) => window.bridgeTest.answerDialog(p), saveAs);
  await toastIs(page, '开始下载 up.bin');
  assert.equal(await taskState(page, 'up.bin', '⬇'), '完成');
  assert.equal(b3(saveAs), b3(join(docs, 'up.bin')));

  // Several files and a folder: inside the chosen folder, asked once; the
  // files replace local ones of the same name, the folder's files do not.
  const into = join(local, 'dl');
  mkdirSync(join(into, 'big'), { recursive: true });
  writeFileSync(join(into, '.profile'), 'old');
  writeFileSync(join(into, 'big', 'part1.bin'), 'old');
  await pick(page, '.profile');
  await pick(page, 'big', ['Control']);
  await pick(page, 'up.bin', ['Control']);
  // Declined: nothing is fetched. A double click opens one folder dialog.
  agree = false;
  await page.evaluate((p) => window.bridgeTest.answerDialog(p), into);
  const before = asked.length;
  const picks = await env.calls('pick_directory');
  await page.dblclick('#tb-download');
  while (asked.length === before) await new Promise((r) => setTimeout(r, 20));
  await page.evaluate(() => host.invoke('connection_status', {}));
  assert.equal(await env.calls('pick_directory'), picks + 1);
  assert.equal(readFileSync(join(into, '.profile'), 'utf8'), 'old');
  assert.equal(existsSync(join(into, 'up.bin')), false);
  agree = true;
  await page.evaluate((p) => window.bridgeTest.answerDialog(p), into);
  await page.click('#tb-download');
  await toastIs(page, '开始下载 3 项');
  assert.equal(asked.at(-1),
    `下载到「${into}」：\n· 选中的文件将覆盖同名的本地文件\n· 文件夹中与本地同名的文件将跳过（不覆盖）\n继续下载？`);
  assert.equal(await text(page, '#task-note'), `下载到 ${into}（选中的文件覆盖同名文件；文件夹中的同名文件跳过）`);
  assert.match(await taskState(page, 'big', '⬇'), /^失败：1 个文件失败（已跳过），如：part1\.bin: 本地已有同名文件/);
  assert.equal(await taskState(page, '.profile', '⬇'), '完成');
  assert.equal(readFileSync(join(into, 'big', 'part1.bin'), 'utf8'), 'old');
  for (const i of [2, 3]) assert.equal(b3(join(into, 'big', `part${i}.bin`)), b3(join(docs, 'big', `part${i}.bin`)));
  assert.equal(b3(join(into, '.profile')), b3(join(docs, '.profile')));
  // A folder alone: nothing is overwritten, nothing asked.
  await pick(page, 'updir');
  await page.evaluate((p) => window.bridgeTest.answerDialog(p), into);
  const asks = asked.length;
  await page.click('#tb-download');
  await toastIs(page, '开始下载 1 项');
  assert.equal(asked.length, asks);
  assert.equal(await text(page, '#task-note'), `下载到 ${into}（文件夹中与本地同名的文件将跳过，不覆盖）`);
  assert.equal(await taskState(page, 'updir', '⬇'), '完成');
  assert.equal(b3(join(into, 'updir', 'deep', 'two.bin')), b3(join(local, 'updir', 'deep', 'two.bin')));
  assert.equal(existsSync(join(local, 'dl\\.profile')), false);
  const widths = await page.evaluate(() => window.barWidths);
  const keys = [...new Set(widths.map((w) => w.k))];
  assert.ok(widths.some((w) => w.w > 0 && w.w < 100), JSON.stringify(widths));
  for (const k of keys) {
    const seq = widths.filter((w) => w.k === k).map((w) => w.w);
    for (let i = 1; i < seq.length; i++) assert.ok(seq[i] >= seq[i - 1], `${k}: ${seq.join(' ')}`);
  }

  // A name the local folder walk refuses ends the batch before any dialog.
  await pick(page, 'con.txt');
  await pick(page, '.profile', ['Control']);
  await page.click('#tb-download');
  await toastIs(page, '远端返回非法条目名（拒绝写入本地）: "con.txt"——已中止本次下载');
  assert.deepEqual(problems, []);
  await page.close();
  rmSync(local, { recursive: true, force: true });
});

test('a cancelled transfer shows "已取消" and no error toast; a read-only share shows its error', async () => {
  const local = mkdtempSync(join(tmpdir(), 'ferrant-local-'));
  writeFileSync(join(docs, 'slow.bin'), bytes(16 << 20, 7));
  writeFileSync(join(local, 'ro.txt'), 'ro');
  const { page, problems } = await openPage(env);
  await connected(page);
  await open(page, 'docs');
  await row(page, 'slow.bin').waitFor();
  assert.equal(await env.control('hold read 5000 docs/slow.bin'), 'held');
  await pick(page, 'slow.bin');
  await page.evaluate((p) => window.bridgeTest.answerDialog(p), join(local, 'slow.bin'));
  await page.click('#tb-download');
  await page.click('#task-list .task-cancel');
  await page.evaluate(() => { document.getElementById('toast').hidden = true; });
  assert.equal(await taskState(page, 'slow.bin', '⬇'), '已取消');
  assert.equal(await env.notice(), 'holding');
  assert.equal(await env.notice(), 'released');
  await page.evaluate(() => host.invoke('connection_status', {}));
  assert.equal(await page.isVisible('#toast.error'), false);

  await page.click('#tree li[data-name=locked]');
  await rowsAre(page, ['b.txt']);
  await page.evaluate((p) => window.bridgeTest.answerDialog(p), join(local, 'ro.txt'));
  await page.click('#tb-upload');
  await page.waitForFunction(() => {
    const t = document.getElementById('toast');
    return !t.hidden && t.classList.contains('error') && t.textContent.includes('只读');
  });
  assert.deepEqual(problems, []);
  await page.close();
  rmSync(local, { recursive: true, force: true });
});

test('failover during a download: the primary dropped while a read is held, the download ends on the standby', async () => {
  const local = mkdtempSync(join(tmpdir(), 'ferrant-local-'));
  writeFileSync(join(docs, 'failover.bin'), bytes(12 << 20, 9));
  const { page, problems } = await openPage(env);
  await connected(page);
  await open(page, 'docs');
  await row(page, 'failover.bin').waitFor();
  // The download takes the sessions there are when it starts: the standby too.
  assert.equal(await env.control('wait-standby'), 'standby');
  const before = await page.evaluate(() => host.invoke('connection_status', {}));
  env.logs.length = 0;
  assert.equal(await env.control('hold read 8000 docs/failover.bin'), 'held');
  await pick(page, 'failover.bin');
  await page.evaluate((p) => window.bridgeTest.answerDialog(p), join(local, 'failover.bin'));
  await page.click('#tb-download');
  await toastIs(page, '开始下载 failover.bin');
  assert.equal(await env.notice(), 'holding');
  assert.equal(await env.control('drop-primary'), 'dropped');
  assert.equal(await env.notice(), 'released');
  assert.equal(await taskState(page, 'failover.bin', '⬇'), '完成');
  assert.equal(b3(join(local, 'failover.bin')), b3(join(docs, 'failover.bin')));
  // It went on on the standby: the switch was logged once, for this download.
  assert.equal(env.logs.filter((l) => l.includes('切换备连接')).length, 1, env.logs.slice(-20).join('\n'));
  assert.deepEqual(readdirSync(local), ['failover.bin']);
  // A download lists nothing; the next listing goes over the standby, which
  // the connection then names.
  const lists = await env.calls('list');
  await page.click('#tb-refresh');
  await page.waitForFunction(() => !S.listingBusy);
  assert.equal(await env.calls('list'), lists + 1);
  const after = await page.evaluate(() => host.invoke('connection_status', {}));
  assert.equal(after.connected, true);
  assert.equal(after.generation, before.generation);
  assert.notEqual(after.remote, before.remote);
  assert.equal(await text(page, '#conn-badge'), '已连接');
  assert.deepEqual(problems, []);
  await page.close();
  rmSync(local, { recursive: true, force: true });
});

test('a folder too large to list shows the server\'s reason', async () => {
  // 16,000 names of 246 bytes: their listing passes the 4 MiB frame.
  const huge = join(docs, 'huge');
  mkdirSync(huge);
  const stem = '文'.repeat(80);
  for (let i = 0; i < 16000; i++) writeFileSync(join(huge, `${stem}-${10000 + i}`), '');
  try {
    const { page, problems } = await openPage(env);
    await connected(page);
    await open(page, 'docs');
    await open(page, 'huge');
    await toastIs(page, '目录中的条目过多，无法列出（列表超过单帧 4 MiB 上限）');
    assert.equal(await page.isVisible('#toast.error'), true);
    assert.deepEqual(problems, []);
    await page.close();
  } finally {
    rmSync(huge, { recursive: true, force: true });
  }
});
