// The manager's real page and commands in Debian's chromium, through the
// test bridge (ferrant_gui_bridge, named by FERRANT_GUI_BRIDGE), without a
// file server: the server list, the diagnosis, the update card, the task
// window fed with the program's own events, and the bridge itself.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBridge, openPage, toastIs, onConfirm } from './manager_fixture.mjs';

let env, url, browser;

before(async () => {
  env = await startBridge();
  ({ url, browser } = env);
});

after(async () => { await env?.stop(); });

const text = (page, sel) => page.textContent(sel);
const emit = (event, payload) => env.control(`emit ${event} ${JSON.stringify(payload)}`);

test('the server list: add (trimmed, lower-cased, a repeat refused), a failed connect diagnosed once, edit, remove', async () => {
  const { page, problems } = await openPage(env);
  assert.equal(await page.title(), 'VANTREL 文件远程管理');
  assert.equal(await text(page, '#conn-badge'), '未连接');
  assert.equal(await text(page, '#conn-server'), '—');
  assert.equal(await page.isVisible('#server-empty'), true);
  assert.equal(await text(page, '#table-empty'), '未连接——请在左侧连接服务器');
  assert.equal(await text(page, '#tree'), '连接后显示');

  await page.click('#btn-add-server');
  assert.equal(await text(page, '#server-dialog-title'), '添加服务器');
  await page.fill('#server-fp', `  ${'AB'.repeat(32)}\n`);
  await page.fill('#server-note', ' 办公室 ');
  await page.click('#server-save');
  await page.waitForSelector('#server-list li');
  assert.equal(await text(page, '#server-list li .fp'), `${'ab'.repeat(5)}…abab`);
  // The new server is connected at once; with no rendezvous configured the
  // attempt fails, and the failure is diagnosed.
  await page.waitForFunction(() => !document.getElementById('diag-box').hidden);
  const diag = await text(page, '#diag-box');
  assert.ok(diag.startsWith('自动只读诊断未完成：') || diag.startsWith('本次连接失败：'), diag);
  await page.waitForFunction(() => document.querySelector('#server-list li .name').textContent === '办公室');
  assert.equal(await page.getAttribute('#server-list li', 'title'), '点击连接');

  // The same failure again gives no second diagnosis.
  await page.evaluate(() => { document.getElementById('diag-box').textContent = 'kept'; });
  await page.click('#server-list li .name');
  await page.waitForFunction(() => document.querySelector('#server-list li .name').textContent === '办公室');
  await page.waitForFunction(() => document.getElementById('toast').classList.contains('error'));
  assert.equal(await text(page, '#diag-box'), 'kept');

  // The same number again is refused with the store's own text; the dialog stays.
  await page.click('#btn-add-server');
  await page.fill('#server-fp', 'ab'.repeat(32));
  await page.click('#server-save');
  await toastIs(page, '该服务器已在列表中');
  assert.equal(await page.isVisible('#server-dialog'), true);
  await page.click('#server-cancel');

  // Edit the note through the menu; markup in a note stays text.
  await page.click('#server-list li .more');
  assert.deepEqual(await page.$$eval('#menu .item', (m) => m.map((i) => i.textContent)), ['编辑…', '删除']);
  await page.click('#menu .item:text-is("编辑…")');
  assert.equal(await text(page, '#server-dialog-title'), '编辑备注');
  assert.equal(await page.getAttribute('#server-fp', 'readonly'), '');
  await page.fill('#server-note', '<img src=x onerror="window.pwned=1">');
  await page.click('#server-save');
  await toastIs(page, '备注已更新');
  assert.equal(await text(page, '#server-list li .name'), '<img src=x onerror="window.pwned=1">');
  await page.hover('#server-list li');
  assert.equal(await text(page, '#server-tip div'), '名称：<img src=x onerror="window.pwned=1">');

  let asked = null;
  await onConfirm(page, (t) => { asked = t; return true; });
  await page.click('#server-list li .more');
  await page.click('#menu .item:text-is("删除")');
  await toastIs(page, '服务器已删除');
  assert.equal(asked, '确定删除服务器「<img src=x onerror="window.pwned=1">」？');
  assert.equal(await page.$$eval('#server-list li', (l) => l.length), 0);
  assert.equal(await page.evaluate(() => window.pwned), undefined);
  assert.equal(await page.$$eval('img', (l) => l.length), 0);
  assert.deepEqual(problems, []);
  await page.close();
});

test('the update card follows the program\'s events; a total of 0 or none is an unknown size', async () => {
  const { page, problems } = await openPage(env);
  assert.equal(await page.isVisible('#update-card'), false);
  await emit('update-available', { version: '3.1.0', notes: '<b>修复</b>' });
  await page.waitForSelector('#update-card', { state: 'visible' });
  assert.equal(await text(page, '#update-version'), '新版本 v3.1.0');
  assert.equal(await text(page, '#update-notes'), '<b>修复</b>');
  assert.equal(await page.isVisible('#update-progress'), false);
  assert.equal(await text(page, '#update-apply'), '立即更新');

  for (const total of [null, 0]) {
    await emit('update-progress', { downloaded: 1572864, total: 2097152 });
    await page.waitForFunction(() => document.getElementById('update-text').textContent === '75%（1.5 MB / 2.0 MB）');
    assert.equal(await page.$eval('#update-bar', (b) => b.style.width), '75%');
    await emit('update-progress', { downloaded: 3145728, total });
    await page.waitForFunction(() => document.getElementById('update-text').textContent === '已下载 3.0 MB');
    assert.equal(await page.$eval('#update-bar', (b) => b.style.width), '75%');
  }
  await emit('update-installed', null);
  await page.waitForFunction(() => document.getElementById('update-text').textContent === '更新完成，正在重启…');
  assert.equal(await text(page, '#update-apply'), '安装完成');
  assert.equal(await page.$eval('#update-bar', (b) => b.style.width), '100%');
  await page.click('#update-close');
  assert.equal(await page.isVisible('#update-card'), false);
  assert.deepEqual(problems, []);
  await page.close();
});

const progress = (over) => ({
  id: 1, kind: 'download', name: 'a.bin', done: 0, total: 0, finished: false, error: null, file_idx: 0, file_total: 0, ...over,
});
const task = (page, id) => page.$eval(`#task-list li[data-key="t-${id}"]`, (li) => ({
  state: li.querySelector('.task-state').textContent,
  width: li.querySelector('.fill').style.width,
  pct: li.querySelector('.task-pct')?.textContent ?? null,
  cancel: Boolean(li.querySelector('.task-cancel')),
  name: li.querySelector('.task-name').textContent,
}));

test('the task window: progress, a folder\'s file switch, cancelled before failed, a failure keeps its bar', async () => {
  const { page, problems } = await openPage(env);
  assert.equal(await page.isVisible('#task-window'), false);

  await emit('transfer-progress', progress({ id: 11, done: 0, total: 0 }));
  await page.waitForSelector('#task-window', { state: 'visible' });
  // Nothing known yet: 0 %, never "NaN".
  assert.equal((await task(page, 11)).pct, '0%');
  await emit('transfer-progress', progress({ id: 11, name: '<i>x</i>', done: 1536, total: 4096, file_idx: 1, file_total: 3 }));
  await page.waitForFunction(() => document.querySelector('#task-list .task-pct')?.textContent.startsWith('38%'));
  let t = await task(page, 11);
  assert.equal(t.name, '<i>x</i>');
  assert.equal(t.state, '1.5 KB / 4.0 KB（第 1 个，共 3 个文件）');
  assert.equal(t.width, '38%');
  assert.equal(t.cancel, true);
  assert.equal(await text(page, '#task-title'), '正在处理（1 项）');
  // The next file is announced with no sizes: the bar stays.
  await emit('transfer-progress', progress({ id: 11, done: 0, total: 0, file_idx: 2, file_total: 3 }));
  await page.waitForFunction(() => document.querySelector('#task-list .task-state').textContent.includes('第 2 个'));
  assert.equal((await task(page, 11)).width, '38%');

  // Cancelled: "已取消", no error toast, the bar where it stopped.
  await page.evaluate(() => { document.getElementById('toast').hidden = true; });
  await emit('transfer-progress', progress({ id: 11, finished: true, error: '下载 a.bin: 已取消' }));
  await page.waitForFunction(() => document.querySelector('#task-list .task-state').textContent === '已取消');
  t = await task(page, 11);
  assert.equal(t.width, '38%');
  assert.equal(t.cancel, false);
  assert.equal(await page.isVisible('#toast'), false);
  assert.equal(await text(page, '#task-title'), '处理完成');

  // Refused at once (a single finished event with an error): the window
  // shows it and the error toast names the direction.
  await emit('transfer-progress', progress({ id: 12, kind: 'upload', name: 'b.txt', finished: true, error: '只读共享' }));
  await page.waitForSelector('#task-list li[data-key="t-12"]');
  assert.equal((await task(page, 12)).state, '失败：只读共享');
  assert.equal((await task(page, 12)).width, '0%');
  await toastIs(page, '上传失败：只读共享');

  // A failure after progress keeps its bar; a success fills it.
  await emit('transfer-progress', progress({ id: 13, done: 300, total: 1000 }));
  await emit('transfer-progress', progress({ id: 13, finished: true, error: '磁盘已满' }));
  await emit('transfer-progress', progress({ id: 14, done: 1, total: 1, finished: true }));
  await page.waitForSelector('#task-list li[data-key="t-14"]');
  assert.equal((await task(page, 13)).state, '失败：磁盘已满');
  assert.equal((await task(page, 13)).width, '30%');
  assert.equal((await task(page, 14)).state, '完成');
  assert.equal((await task(page, 14)).width, '100%');

  // Everything finished: the window empties itself.
  await page.waitForSelector('#task-window', { state: 'hidden', timeout: 10000 });
  assert.deepEqual(problems, []);
  await page.close();
});

test('取消 works while progress arrives every 10 ms: the rows are updated in place', async () => {
  const { page, problems } = await openPage(env);
  const big = 1 << 30;
  for (const id of [21, 22]) await emit('transfer-progress', progress({ id, name: `f${id}.bin`, total: big }));
  const cancel = '#task-list li[data-key="t-21"] .task-cancel';
  await page.waitForSelector(cancel);
  const kept = await page.$(cancel);
  let streaming = true;
  let done = 0;
  const stream = (async () => {
    while (streaming) {
      done += 1 << 20;
      await Promise.all([
        emit('transfer-progress', progress({ id: 21, name: 'f21.bin', done, total: big })),
        emit('transfer-progress', progress({ id: 22, name: 'f22.bin', done, total: big })),
        new Promise((r) => setTimeout(r, 10)),
      ]);
    }
  })();
  try {
    const before = await env.calls('cancel_transfer');
    for (let i = 1; i <= 3; i++) {
      await page.click(cancel, { timeout: 5000 });
      while (await env.calls('cancel_transfer') < before + i) await new Promise((r) => setTimeout(r, 10));
    }
  } finally {
    streaming = false;
    await stream;
  }
  // The same button as before the stream, showing the last event.
  assert.equal(await kept.evaluate((b) => b.isConnected), true);
  await page.waitForFunction((pct) => document.querySelector('#task-list li[data-key="t-21"] .task-pct')
    .textContent.startsWith(pct), `${Math.round((done * 100) / big)}%`);
  assert.deepEqual(await page.$$eval('#task-list li', (l) => l.map((li) => li.dataset.key)), ['t-21', 't-22']);
  assert.deepEqual(problems, []);
  await page.close();
});

test('the rate shown: measured over a second or more, never from bursts of reports or what a resumed file held', async () => {
  const { page, problems } = await openPage(env, { clock: true });
  await page.clock.pauseAt(Date.now() + 60000);
  const MiB = 1 << 20;
  const total = 2000 * MiB;
  const speed = (id) => page.$eval(`#task-list li[data-key="t-${id}"] .task-pct`, (e) => e.textContent.split(' · ')[1]);
  // Sends the reports in turn, each once the page shows the one before,
  // moving the clock by `ms` before each.
  const feed = async (id, steps) => {
    for (const [ms, over] of steps) {
      if (ms) await page.clock.runFor(ms);
      await emit('transfer-progress', progress({ id, name: 'big.iso', total, ...over }));
      const state = over.file_idx ? `第 ${over.file_idx} 个` : `${(over.done / MiB).toFixed(1)} MB /`;
      // Looked at from here: the page's own timers stand still.
      const shows = ({ id, state }) => document.querySelector(`#task-list li[data-key="t-${id}"] .task-state`)
        ?.textContent.includes(state);
      for (let i = 0; !(await page.evaluate(shows, { id, state })); i++) {
        assert.ok(i < 1000, `the page never showed ${state}`);
        await new Promise((r) => setTimeout(r, 5));
      }
    }
  };
  // Chunks of 4 MiB from `from` on, four of them answered together every
  // 1.6 s: 16 MiB / 1.6 s = 10 MiB/s.
  const chunks = (from) => {
    const out = [];
    for (let round = 0; round < 10; round++) {
      for (let k = 1; k <= 4; k++) out.push([k === 1 ? 1594 : 2, { done: from + (round * 4 + k) * 4 * MiB }]);
    }
    return out;
  };
  // A resumed download: its first report shows the 300 MiB it held.
  await feed(31, [[0, { done: 300 * MiB }], ...chunks(300 * MiB)]);
  assert.match(await speed(31), /^(9|10)\.\d MB\/s$/);

  // A folder: its first file announced, the file's first report shows what
  // it held; the same for the second file, a chunked one that held 300 MiB.
  const second = 300 * MiB + 160 * MiB;
  await feed(32, [[0, { done: 0, total: 0, file_idx: 1, file_total: 2 }], [1500, { done: 300 * MiB }],
    ...chunks(300 * MiB), [100, { done: 0, total: 0, file_idx: 2, file_total: 2 }],
    [100, { done: second + 300 * MiB }], ...chunks(second + 300 * MiB)]);
  assert.match(await speed(32), /^(9|10)\.\d MB\/s$/);
  assert.deepEqual(problems, []);
  await page.close();
});

test('the window at its default size: the toolbar on one line; 🖥 does nothing while disconnected', async () => {
  const { page, problems } = await openPage(env, { viewport: { width: 1100, height: 720 } });
  const tops = await page.$$eval('#toolbar button', (l) => l.map((b) => b.getBoundingClientRect().top));
  assert.equal(new Set(tops).size, 1, `button tops ${tops.join(' ')}`);
  const lists = await env.calls('list');
  await page.click('#breadcrumb .root');
  await page.evaluate(() => host.invoke('connection_status', {}));
  assert.equal(await env.calls('list'), lists);
  assert.equal(await page.isVisible('#toast'), false);
  assert.deepEqual(problems, []);
  await page.close();
});

test('the server dialog: Escape closes it, Enter saves, a double click saves once; a failed cancel of a connect', async () => {
  const { page, problems } = await openPage(env);
  // Two servers: nothing is connected at start.
  for (const fp of ['c1'.repeat(32), 'c2'.repeat(32)]) {
    await page.evaluate((fp) => host.invoke('device_add', { fingerprint: fp, note: '' }), fp);
  }
  await page.reload();
  await page.evaluate(() => window.bridgeTest.ready());
  await page.waitForFunction(() => document.querySelectorAll('#server-list li').length === 2);

  await page.click('#btn-add-server');
  await page.keyboard.press('Escape');
  assert.equal(await page.isVisible('#server-dialog'), false);
  await page.click('#btn-add-server');
  await page.fill('#server-fp', 'c3'.repeat(32));
  await page.fill('#server-note', '三号');
  const adds = await env.calls('device_add');
  assert.equal(await env.control('delay device_add 300'), 'delayed');
  await page.dblclick('#server-save');
  await page.waitForFunction(() => document.querySelectorAll('#server-list li').length === 3);
  // Saved and connected at once; without a configuration the connect fails.
  await page.waitForFunction(() => !document.getElementById('diag-box').hidden);
  assert.equal(await env.calls('device_add'), adds + 1);
  await page.click('#server-list li:nth-child(3) .more');
  await page.click('#menu .item:text-is("编辑…")');
  await page.fill('#server-note', '三号机');
  await page.keyboard.press('Enter');
  await toastIs(page, '备注已更新');
  assert.equal(await page.isVisible('#server-dialog'), false);

  // A connect kept pending; its cancel fails: the page is not stuck.
  assert.equal(await env.control('delay connect_device 3000'), 'delayed');
  await page.click('#server-list li:first-child .name');
  await page.waitForFunction(() => document.querySelector('#server-list li:first-child .name').textContent === '连接中…');
  assert.equal(await env.control('fail client_disconnect 断开失败'), 'failing');
  await page.click('#server-list li:first-child .more');
  await page.click('#menu .item:text-is("取消连接")');
  await toastIs(page, '断开失败');
  await page.waitForFunction(() => document.querySelector('#server-list li:first-child .name').textContent !== '连接中…');
  // The next connect is made, not refused.
  const connects = await env.calls('connect_device');
  await page.click('#server-list li:nth-child(2) .name');
  await page.evaluate(() => host.invoke('connection_status', {}));
  assert.equal(await env.calls('connect_device'), connects + 1);
  await page.waitForFunction(() => document.getElementById('toast').classList.contains('error'));

  for (const d of await page.evaluate(() => host.invoke('device_list', {}))) {
    await page.evaluate((id) => host.invoke('device_remove', { id }), d.id);
  }
  assert.deepEqual(problems, []);
  await page.close();
});

test('answers are JSON or plain text, and argument failures name the key', async () => {
  const { page } = await openPage(env);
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
  const { page } = await openPage(env);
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

  const { page: good } = await openPage(env);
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
