// The manager's file table with a folder of 10,000 entries from a real file
// server, in chromium and in WebKitGTK (the engine of both windows): rows
// that keep their place while scrolling, End, a search or another folder
// opened while scrolled, the way back to where the user was, a window that
// grows, the server card across the status poll, and what a progress event
// costs with 3,000 tasks in the window.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startBridge } from './manager_fixture.mjs';
import { launchChromium, launchWebKit, webkitMissing } from './engines.mjs';

const DIRS = 1000;
const ENTRIES = 10000;
// In name order the index of an entry is its number: the folders
// "目录 0000".."目录 0999", then the files "文件 1000.txt".."文件 9999.txt".
const entryName = (i) => (i < DIRS ? `目录 ${String(i).padStart(4, '0')}` : `文件 ${String(i).padStart(4, '0')}.txt`);
const LAST = entryName(ENTRIES - 1);

let env;
before(async () => {
  env = await startBridge({ server: true });
  const big = join(env.info.docs, 'big');
  mkdirSync(big);
  for (let i = 0; i < ENTRIES; i++) {
    if (i < DIRS) mkdirSync(join(big, entryName(i))); else writeFileSync(join(big, entryName(i)), '');
  }
  mkdirSync(join(env.info.docs, 'small'));
  for (const n of ['one.txt', 'two.txt', 'three.txt']) writeFileSync(join(env.info.docs, 'small', n), n);
  mkdirSync(join(env.info.docs, 'empty'));
  const folder = (path, files = []) => {
    mkdirSync(join(env.info.docs, path), { recursive: true });
    for (const n of files) writeFileSync(join(env.info.docs, path, n), n);
  };
  // Past one listing's 4 MiB: 20,000 names of 240 bytes.
  folder('huge', Array.from({ length: 20000 }, (_, i) => `${String(i).padStart(5, '0')}${'长'.repeat(78)}`));
  folder('odd', ['\u202egnp.exe', 'a\u2028b.txt', 'plain.txt']);
  for (const engine of ['chromium', 'webkitgtk']) {
    folder(`dl-${engine}`, Array.from({ length: 12 }, (_, i) => `下载 ${String(i).padStart(2, '0')}.txt`));
    for (const sub of ['x', 'y']) folder(`pair-${engine}/${sub}`, ['a.txt', 'b.txt']);
  }
  folder('big20k');
  folder('same/x', ['a.txt', 'b.txt', 'c.txt', 'd.txt', 'e.txt', 'f.txt']);
  folder('same/y', ['a.txt']);
  folder('del', ['甲.txt', '乙.txt', '丙.txt']);
});
after(async () => { await env?.stop(); });

// What the page shows, from inside it: the rows drawn and those within the
// table's visible part, the empty text, and the table's scroll position.
function shownState() {
  const area = document.getElementById('table-area');
  const a = area.getBoundingClientRect();
  const head = document.querySelector('#file-table thead').getBoundingClientRect().height;
  const rows = [...document.querySelectorAll('#file-rows tr')];
  const visible = rows.filter((r) => {
    const b = r.getBoundingClientRect();
    return b.bottom > a.top + head && b.top < a.bottom;
  }).map((r) => r.dataset.name);
  const empty = document.getElementById('table-empty');
  const e = empty.getBoundingClientRect();
  return {
    drawn: rows.length,
    visible,
    empty: empty.hidden ? null : empty.textContent,
    emptyShown: !empty.hidden && e.top >= a.top && e.top < a.bottom,
    top: area.scrollTop,
    busy: area.getAttribute('aria-busy'),
  };
}
const centre = (page, selector) => page.evaluate((sel) => {
  const r = document.querySelector(sel).getBoundingClientRect();
  return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
}, selector);
// Scrolls the table to `top` and resolves once the rows for it are drawn.
const scrollTo = (page, top) => page.evaluate((top) => new Promise((resolve) => {
  const area = document.getElementById('table-area');
  area.scrollTop = top;
  requestAnimationFrame(() => requestAnimationFrame(() => resolve(area.scrollTop)));
}), top);
const settled = (page) => page.waitFor(() => document.getElementById('table-area').getAttribute('aria-busy') === 'false'
  && document.getElementById('conn-badge').textContent === '已连接');

async function openBig(page) {
  const at = await centre(page, '#file-rows tr[data-name="big"]');
  await page.dblclick(at.x, at.y);
  await page.waitFor((first) => document.getElementById('table-area').getAttribute('aria-busy') === 'false'
    && document.querySelector(`#file-rows tr[data-name="${first}"]`), entryName(0), 30000).catch(async (e) => {
    const seen = await page.evaluate(() => [S.currentPath, S.listingBusy, document.getElementById('table-area').scrollTop,
      [...document.querySelectorAll('#file-rows tr')].slice(0, 3).map((r) => r.dataset.name)]);
    throw new Error(`${e.message}; the page shows ${JSON.stringify(seen)}`);
  });
}

function suite(engine, launch, skip) {
  let page;
  let rowH = 30;
  const step = (name, fn) => test(`${engine}: ${name}`, { skip }, fn);

  step('connects and opens the folder of 10,000 entries', async () => {
    page = await launch({ width: 1100, height: 720 });
    await page.goto(env.url);
    await page.evaluate(() => window.bridgeTest.ready());
    const fp = env.info.fingerprint.toLowerCase();
    const listed = await page.evaluate(() => host.invoke('device_list', {}));
    if (!listed.some((d) => d.fingerprint === fp)) {
      await page.evaluate((fp) => host.invoke('device_add', { fingerprint: fp, note: '测试服务器' }), fp);
      await page.goto(env.url);
    }
    await page.waitFor(() => document.querySelector('#file-rows tr[data-name="docs"]'), null, 30000);
    await settled(page);
    const docs = await centre(page, '#file-rows tr[data-name="docs"]');
    await page.dblclick(docs.x, docs.y);
    await page.waitFor(() => document.querySelector('#file-rows tr[data-name="big"]'));
    await openBig(page);
  });

  step('rows keep their place at every scroll position, and End shows the last entry', async () => {
    const height = await page.evaluate(() => document.querySelector('#file-rows tr').getBoundingClientRect().height);
    rowH = height;
    // The row under the top edge is the one the position stands for.
    for (const want of [37, 1013, 4321, 7777]) {
      const top = await scrollTo(page, want * height);
      const under = await page.evaluate(() => {
        const a = document.getElementById('table-area').getBoundingClientRect();
        const head = document.querySelector('#file-table thead').getBoundingClientRect().height;
        const tr = document.elementFromPoint(a.left + 200, a.top + head + 2).closest('tr');
        return tr && tr.dataset.name;
      });
      assert.equal(under, entryName(Math.floor((top + 2) / height)), `at ${top} px (row height ${height})`);
    }
    await scrollTo(page, 0);
    const first = await centre(page, `#file-rows tr[data-name="${entryName(3)}"] td:nth-child(2)`);
    await page.click(first.x, first.y);
    await page.press('End');
    await page.waitFor((last) => {
      const r = document.querySelector(`#file-rows tr[data-name="${last}"]`);
      if (!r) return false;
      const a = document.getElementById('table-area').getBoundingClientRect();
      const b = r.getBoundingClientRect();
      return b.bottom <= a.bottom + 1 && b.bottom > a.top;
    }, LAST).catch(async (e) => {
      const seen = await page.evaluate(() => {
        const a = document.getElementById('table-area');
        return [a.scrollTop, a.scrollHeight, a.clientHeight, document.activeElement.tagName, rowsShown.first, rowsShown.last];
      });
      throw new Error(`${e.message}; the table shows ${JSON.stringify(seen)}`);
    });
  });

  step('a search while scrolled shows its matches; cleared, the table is back where it was', async () => {
    const was = await scrollTo(page, 5000 * rowH);
    const box = await centre(page, '#search');
    await page.click(box.x, box.y);
    await page.type('012');
    const matches = Array.from({ length: ENTRIES }, (_, i) => entryName(i)).filter((n) => n.includes('012'));
    assert.equal(matches.length, 20);
    await page.waitFor((m) => JSON.stringify([...document.querySelectorAll('#file-rows tr')].map((r) => r.dataset.name))
      === JSON.stringify(m), matches);
    const s = await page.evaluate(shownState);
    assert.ok(s.visible.length >= 10, s.visible.join(','));
    assert.deepEqual(s.visible, matches.slice(0, s.visible.length));
    assert.equal(s.empty, null);
    // Nothing matches: the text says so where it can be seen.
    await page.type('x');
    await page.waitFor(() => !document.getElementById('table-empty').hidden);
    assert.deepEqual(await page.evaluate(shownState).then((x) => [x.empty, x.emptyShown, x.drawn]), ['没有与搜索匹配的项', true, 0]);
    await page.press('Escape');
    await page.waitFor(() => document.querySelectorAll('#file-rows tr').length > 0);
    const back = await page.evaluate(shownState);
    assert.equal(back.top, was);
    assert.ok(back.visible.includes(entryName(Math.floor(was / rowH) + 2)), back.visible.join(','));
  });

  step('a folder opened while scrolled shows its rows; back out, the table is where it was', async () => {
    // Into a folder from the middle of the list, and back out with Backspace.
    const was = await scrollTo(page, 500 * rowH);
    const dir = entryName(503);
    const at = await centre(page, `#file-rows tr[data-name="${dir}"] td:nth-child(2)`);
    await page.dblclick(at.x, at.y);
    await page.waitFor(() => document.getElementById('table-area').getAttribute('aria-busy') === 'false'
      && !document.getElementById('table-empty').hidden);
    assert.deepEqual(await page.evaluate(shownState).then((x) => [x.empty, x.emptyShown, x.top]), ['（空文件夹）', true, 0]);
    await page.press('Backspace');
    await page.waitFor((d) => document.getElementById('table-area').getAttribute('aria-busy') === 'false'
      && document.querySelector(`#file-rows tr[data-name="${d}"]`), dir, 30000);
    const back = await page.evaluate(shownState);
    assert.equal(back.top, was);
    assert.ok(back.visible.includes(dir), back.visible.join(','));

    // Deep down, the share from the tree: its three entries at the top.
    await scrollTo(page, 8000 * rowH);
    const share = await centre(page, '#tree li[data-name="docs"]');
    await page.click(share.x, share.y);
    await page.waitFor(() => document.getElementById('table-area').getAttribute('aria-busy') === 'false'
      && document.querySelector('#file-rows tr[data-name="small"]'));
    const docs = await page.evaluate(shownState);
    assert.ok(['big', 'empty', 'small'].every((n) => docs.visible.includes(n)), docs.visible.join(','));
    const small = await centre(page, '#file-rows tr[data-name="small"] td:nth-child(2)');
    await page.dblclick(small.x, small.y);
    await page.waitFor(() => document.querySelectorAll('#file-rows tr').length === 3);
    assert.deepEqual((await page.evaluate(shownState)).visible, ['one.txt', 'three.txt', 'two.txt']);
    await page.press('Backspace');
    await page.waitFor(() => document.querySelector('#file-rows tr[data-name="big"]'));
    await openBig(page);
  });

  step('a taller window shows rows where it grew', async () => {
    await scrollTo(page, 2000 * rowH);
    await page.resize(1100, 2600);
    await page.waitFor(() => {
      const a = document.getElementById('table-area').getBoundingClientRect();
      const tr = document.elementFromPoint(a.left + 200, a.bottom - 10);
      return tr && tr.closest('tr[data-name]') !== null;
    });
    await page.resize(1100, 720);
  });

  // Into docs/<name> from the share tree, once its listing is shown.
  const into = async (name) => {
    const share = await centre(page, '#tree li[data-name="docs"]');
    await page.click(share.x, share.y);
    await page.waitFor(() => S.currentPath === 'docs' && !S.listingBusy && document.querySelector('#file-rows tr[data-name="small"]'));
    const at = await centre(page, `#file-rows tr[data-name="${name}"] td:nth-child(2)`);
    await page.dblclick(at.x, at.y);
    await page.waitFor((p) => S.currentPath === p && !S.listingBusy, `docs/${name}`, 30000);
  };
  const clickOn = async (selector) => {
    const at = await centre(page, selector);
    await page.click(at.x, at.y);
  };
  const selectAll = async () => {
    await clickOn('#file-rows tr td:nth-child(2)');
    await page.press('Control+a');
  };
  // Everything in the folder shown downloaded into `dir`; files are asked about first.
  const downloadAll = async (dir, asked) => {
    await selectAll();
    await page.evaluate((p) => window.bridgeTest.answerDialog(p), dir);
    await clickOn('#tb-download');
    if (!asked) return;
    await page.waitFor(() => !document.getElementById('confirm-dialog').hidden);
    await clickOn('#confirm-ok');
  };
  const batchState = (name) => page.evaluate((name) => {
    const li = [...document.querySelectorAll('#task-list li.batch')].find((l) => l.querySelector('.task-name').textContent === name);
    return li ? li.querySelector('.task-state').textContent : null;
  }, name);
  // The batch row named `name` once its state is `state`.
  const batchIs = (name, state) => page.waitFor(({ name, state }) => [...document.querySelectorAll('#task-list li.batch')]
    .some((l) => l.querySelector('.task-name').textContent === name && l.querySelector('.task-state').textContent === state),
  { name, state }, 60000).catch(async (e) => { throw new Error(`${e.message}; the batch says ${await batchState(name)}`); });
  // The end state of the download task of the folder `root`.
  const folderTaskEnd = (root) => page.waitFor((root) => {
    for (const li of document.querySelectorAll('#task-list li:not(.batch)')) {
      const shown = li.querySelector('.task-name').textContent;
      if (shown !== root && !shown.startsWith(`${root}/`)) continue;
      const s = li.querySelector('.task-state').textContent;
      return s === '完成' || s === '已取消' || s.startsWith('失败：') ? s : false;
    }
    return false;
  }, root, 60000);
  // Everything ended and the window emptied, as the next steps expect.
  const windowEmptied = () => page.waitFor(() => S.tasks.size === 0 && S.batches.size === 0
    && document.getElementById('task-window').hidden, null, 30000);
  const saveDir = (what) => {
    const dir = join(env.dataDir, `${engine}-${what}`);
    mkdirSync(dir, { recursive: true });
    return dir;
  };

  step('names show direction overrides and line separators; Tab stays in the open question', async () => {
    await into('odd');
    const cells = await page.evaluate(() => [...document.querySelectorAll('#file-rows tr')]
      .map((r) => [r.dataset.name, r.children[1].textContent, r.children[1].title]));
    assert.deepEqual(cells.sort(), [
      ['a\u2028b.txt', 'a\\u2028b.txt', 'a\\u2028b.txt'],
      ['plain.txt', 'plain.txt', 'plain.txt'],
      ['\u202egnp.exe', '\\u202Egnp.exe', '\\u202Egnp.exe'],
    ]);
    // The delete question: Tab goes round its two buttons, and Enter works
    // the one it is on, never a control behind the dialog.
    const updates = await env.calls('check_update');
    const removes = await env.calls('remove');
    await clickOn('#file-rows tr[data-name="plain.txt"] td:nth-child(2)');
    await page.press('Delete');
    await page.waitFor(() => !document.getElementById('confirm-dialog').hidden);
    const focused = [];
    for (let i = 0; i < 3; i++) {
      await page.press('Tab');
      focused.push(await page.evaluate(() => document.activeElement.id || document.activeElement.tagName));
    }
    assert.deepEqual(focused, ['confirm-cancel', 'confirm-ok', 'confirm-cancel']);
    await page.press('Enter');
    await page.waitFor(() => document.getElementById('confirm-dialog').hidden);
    assert.equal(await env.calls('remove'), removes);
    assert.equal(await env.calls('check_update'), updates);
    assert.ok(existsSync(join(env.info.docs, 'odd', 'plain.txt')));
  });

  step('downloads list nothing; a drop of uploads lists its folder once, at its end', async () => {
    const folder = `dl-${engine}`;
    await into(folder);
    const lists = await env.calls('list');
    const save = saveDir('dl');
    await downloadAll(save, true);
    await page.waitFor(() => S.batches.size === 0 && S.openTasks === 0, null, 60000);
    assert.equal(await env.calls('list'), lists);
    await batchIs('下载 12 项', '已完成 12 项');
    assert.equal(readdirSync(save).length, 12);
    // Three files dropped from the desktop: one listing once all three are up.
    const local = saveDir('up');
    const paths = ['甲.txt', '乙.txt', '丙.txt'].map((n) => { writeFileSync(join(local, n), n); return join(local, n); });
    await page.evaluate((p) => window.bridgeTest.drop(p), paths);
    await page.waitFor(() => ['甲.txt', '乙.txt', '丙.txt'].every((n) => document.querySelector(`#file-rows tr[data-name="${n}"]`)),
      null, 60000);
    await page.waitFor(() => !S.listingBusy);
    assert.equal(await env.calls('list'), lists + 1);
    await windowEmptied();
  });

  step('a batch\'s 取消 reaches a folder still being walked; a refused start fails alone, with its reason shown', async () => {
    const folder = `pair-${engine}`;
    await into(folder);
    assert.equal(await env.control(`hold list 12000 docs/${folder}/x`), 'held');
    await downloadAll(saveDir('pair'), false);
    assert.equal(await env.notice(), 'holding');
    await clickOn('#task-list li.batch .task-cancel');
    assert.equal(await folderTaskEnd('x'), '已取消');
    // y, not held, may have ended before the cancel reached it.
    const y = await folderTaskEnd('y');
    assert.ok(['完成', '已取消'].includes(y), y);
    await batchIs('下载 2 项', y === '完成' ? '已完成 1 项，已取消 1 项' : '已完成 0 项，已取消 2 项');
    assert.equal(await env.notice(), 'released');
    await windowEmptied();

    // The first start refused: the other two still download.
    await into('small');
    assert.equal(await env.control('fail download 文件名过长（超过 236 字节）…'), 'failing');
    const save = saveDir('small');
    await downloadAll(save, true);
    await batchIs('下载 3 项', '已完成 2 项，失败 1 项');
    assert.deepEqual(readdirSync(save).sort(), ['three.txt', 'two.txt']);
    const failure = 'one.txt：文件名过长（超过 236 字节）…';
    assert.equal(await page.evaluate(() => document.querySelector('#task-list li.batch .task-state').title),
      `已完成 2 项，失败 1 项\n${failure}`);
    await clickOn('#task-list li.batch .task-more');
    assert.deepEqual(await page.waitFor(() => {
      const items = [...document.querySelectorAll('#task-list li.batch .failures li')].map((l) => l.textContent);
      return items.length ? items : false;
    }), [failure]);
    await windowEmptied();
  });

  step('a folder too large for one listing says so, with the reason and 重试', async () => {
    const share = await centre(page, '#tree li[data-name="docs"]');
    await page.click(share.x, share.y);
    await page.waitFor(() => S.currentPath === 'docs' && !S.listingBusy && document.querySelector('#file-rows tr[data-name="huge"]'));
    const at = await centre(page, '#file-rows tr[data-name="huge"] td:nth-child(2)');
    await page.dblclick(at.x, at.y);
    const said = '无法列出此文件夹：目录中的条目过多，无法列出（列表超过单帧 4 MiB 上限）重试';
    const failed = () => page.waitFor((said) => !S.listingBusy && S.currentPath === 'docs/huge'
      && document.getElementById('toast').hidden && document.getElementById('table-empty').textContent === said, said, 60000);
    // Still said once the toast is gone.
    await failed();
    const lists = await env.calls('list');
    await clickOn('#table-empty button');
    await failed();
    assert.equal(await env.calls('list'), lists + 1);
  });

  // Every event changes its row's texts and bar, as a running transfer's
  // do, and is laid out at once; an event's cost is taken over 20 (the
  // engines' clocks are coarse), the median of 15.
  step('a progress event costs as much with 3,000 tasks in the window as with 10', async () => {
    const event = (id, done) => ({ id, kind: 'download', name: `传输-${id}.bin`, done, total: 2 ** 34, finished: false, error: null, file_idx: 0, file_total: 0 });
    const open = (from, to) => page.evaluate(({ from, to, e }) => {
      for (let id = from; id <= to; id++) onTransferProgress({ ...e, id, name: `传输-${id}.bin` });
      return document.querySelectorAll('#task-list li').length;
    }, { from, to, e: event(0, 0) });
    let done = 0;
    const cost = async (n) => {
      const r = await page.evaluate(({ n, done, e }) => {
        const samples = [];
        for (let s = 0; s < 15; s++) {
          const t0 = performance.now();
          for (let j = 0; j < 20; j++) {
            const id = 1 + ((s * 20 + j) % n);
            done += 21 * 2 ** 20;
            onTransferProgress({ ...e, id, name: `传输-${id}.bin`, done });
            void document.getElementById('task-list').offsetHeight;
          }
          samples.push((performance.now() - t0) / 20);
        }
        return { median: samples.sort((a, b) => a - b)[7], done };
      }, { n, done, e: event(0, 0) });
      done = r.done;
      return r.median;
    };
    assert.equal(await open(1, 10), 10);
    await cost(10);
    const few = await cost(10);
    assert.equal(await open(11, 3000), 3000);
    await cost(3000);
    const many = await cost(3000);
    assert.ok(many <= 2 * few + 0.05, `per event: ${few.toFixed(3)} ms with 10 tasks, ${many.toFixed(3)} ms with 3,000`);
    assert.equal(await page.evaluate(() => document.getElementById('task-title').textContent), '正在处理（3000 项）');
    await page.evaluate(() => document.getElementById('task-close').click());
    assert.deepEqual(page.problems, []);
  });

  step('the server card hides once the pointer leaves the list, a status poll between', async () => {
    const entry = await centre(page, '#server-list li .name');
    await page.move(entry.x, entry.y);
    await page.waitFor(() => !document.getElementById('server-tip').hidden);
    // The 3 s status poll redraws the list under the pointer.
    const polls = await env.calls('connection_status');
    while (await env.calls('connection_status') <= polls) {
      await page.evaluate(() => new Promise((r) => setTimeout(r, 200)));
    }
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
    const table = await centre(page, '#table-area');
    await page.move(table.x, table.y);
    await page.move(table.x + 40, table.y + 40);
    await page.waitFor(() => document.getElementById('server-tip').hidden);
    assert.deepEqual(page.problems, []);
    await page.close();
  });
}

suite('chromium', (size) => launchChromium({ ...size, browser: env.browser }), false);
suite('webkitgtk', launchWebKit, webkitMissing() || false);

// ---- chromium only: the task window's batches, cut rows, the page's own
// questions, the diagnosis box, the toast's order ----

// A stand-in for the program's commands named by stubHost.answer(command,
// ms, value): their calls never reach the bridge and are answered after ms
// with null, or with what value(args) gives (a call it gives undefined for
// goes to the bridge); stubHost.emit(event, payload) hands the page an
// event as the program would. Everything else goes to the bridge as before.
function installStubHost() {
  const Real = window.WebSocket;
  const stubs = new Map();
  let socket = null;
  const deliver = (m) => socket.dispatchEvent(new MessageEvent('message', { data: JSON.stringify(m) }));
  window.WebSocket = class extends Real {
    constructor(...args) { super(...args); socket = this; }
    send(text) {
      const m = JSON.parse(text);
      const stub = m.type === 'invoke' && stubs.get(m.command);
      const value = stub && (stub.value ? stub.value(m.args) : null);
      if (stub && value !== undefined) {
        window.stubCalls[m.command] = (window.stubCalls[m.command] || 0) + 1;
        // Timed from a task of its own: a timer set inside a timer's
        // callback waits at least 4 ms, which a socket's answer never does.
        const ch = new MessageChannel();
        ch.port1.onmessage = () => setTimeout(() => deliver({ type: 'answer', id: m.id, ok: true, value }), stub.ms);
        ch.port2.postMessage(0);
        return;
      }
      super.send(text);
    }
  };
  window.stubCalls = {};
  window.stubHost = {
    answer: (command, ms, value = null) => stubs.set(command, { ms, value }),
    emit: (event, payload) => deliver({ type: 'event', event, payload }),
  };
}

async function chromiumPage() {
  const pw = await env.browser.newPage({ viewport: { width: 1100, height: 720 } });
  const problems = [];
  const natives = [];
  pw.on('pageerror', (e) => problems.push(String(e)));
  pw.on('dialog', (d) => { natives.push(d.message()); d.dismiss(); });
  await pw.addInitScript(installStubHost);
  await pw.goto(env.url);
  await pw.evaluate(() => window.bridgeTest.ready());
  await pw.waitForFunction(() => document.getElementById('conn-badge').textContent === '已连接'
    && document.querySelector('#file-rows tr[data-name="docs"]'), null, { timeout: 30000 });
  return { pw, problems, natives };
}
const openRow = async (pw, name) => {
  await pw.dblclick(`#file-rows tr[data-name="${name}"] td:nth-child(2)`);
  await pw.waitForFunction(() => document.getElementById('table-area').getAttribute('aria-busy') === 'false'
    && document.querySelectorAll('#file-rows tr').length > 0, null, { timeout: 30000 });
};
const confirmShown = (pw) => pw.waitForSelector('#confirm-dialog:not([hidden])').then(() => pw.textContent('#confirm-text'));
// Every row shown downloaded into /tmp, the question answered yes; resolves
// with the question.
async function downloadShown(pw) {
  await pw.click('#file-rows tr td:nth-child(2)');
  await pw.keyboard.press('Control+a');
  await pw.evaluate(() => window.bridgeTest.answerDialog('/tmp'));
  await pw.click('#tb-download');
  const asked = await confirmShown(pw);
  await pw.keyboard.press('Enter');
  return asked;
}

test('chromium: 2,000 entries deleted as one batch within 10 s, the page answering meanwhile', async () => {
  mkdirSync(join(env.info.docs, 'two'));
  for (let i = 0; i < 2000; i++) writeFileSync(join(env.info.docs, 'two', `条目 ${String(i).padStart(4, '0')}.txt`), '');
  const { pw, problems, natives } = await chromiumPage();
  await openRow(pw, 'docs');
  await openRow(pw, 'two');
  await pw.evaluate(() => window.stubHost.answer('remove', 2));
  await pw.click('#file-rows tr td:nth-child(2)');
  await pw.keyboard.press('Control+a');
  await pw.keyboard.press('Delete');
  assert.equal(await confirmShown(pw), '确定删除选中的 2000 项？\n此操作不可恢复。');
  const started = Date.now();
  await pw.keyboard.press('Enter');
  // The batch's row says how far it is; the title counts what is left.
  await pw.waitForFunction(() => {
    const s = document.querySelector('#task-list li.batch .task-state');
    const m = s && /^已完成 (\d+) 项，剩余 (\d+) 项/.exec(s.textContent);
    return m && Number(m[1]) >= 100 && Number(m[1]) + Number(m[2]) === 2000;
  });
  assert.equal(await pw.textContent('#task-list li.batch .task-name'), '删除 2000 项');
  const left = /^正在处理（(\d+) 项）$/.exec(await pw.textContent('#task-title'));
  assert.ok(left && Number(left[1]) > 1, await pw.textContent('#task-title'));
  // Typing while the batch runs: the search answers before the batch ends.
  await pw.evaluate(() => {
    document.getElementById('search').addEventListener('input', () => {
      window.doneAtInput = document.querySelector('#task-list li.batch .task-state').textContent;
    }, { once: true });
  });
  await pw.click('#search');
  await pw.keyboard.type('01');
  await pw.waitForFunction(() => S.view.length === 139 && document.querySelector('#file-rows tr[data-name="条目 0001.txt"]'));
  assert.doesNotMatch(await pw.evaluate(() => window.doneAtInput), /剩余 0 项/);
  await pw.waitForFunction(() => {
    const t = document.getElementById('toast');
    return !t.hidden && t.textContent === '已删除 2000 项';
  }, null, { timeout: Math.max(1, 10000 - (Date.now() - started)) }).catch(async (e) => {
    throw new Error(`${e.message}; after ${Date.now() - started} ms the batch says ${await pw.textContent('#task-list li.batch .task-state')}`);
  });
  assert.equal(await pw.evaluate(() => window.stubCalls.remove), 2000);
  assert.equal(await pw.textContent('#task-title'), '处理完成');
  assert.deepEqual([problems, natives], [[], []]);
  await pw.close();
});

test('chromium: a download of many entries runs a few at a time; the rest wait and a cancel drops them', async () => {
  const { pw, problems } = await chromiumPage();
  await openRow(pw, 'docs');
  await openRow(pw, 'two');
  await startedTransfers(pw, 'download');
  await pw.evaluate(() => window.stubHost.answer('cancel_transfer', 1, (args) => { window.cancelled.push(args.id); return true; }));
  assert.equal(await downloadShown(pw), '下载到「/tmp」：同名的本地文件将被覆盖。\n继续下载？');
  await pw.waitForFunction(() => window.stubCalls.download === 4);
  const batch = () => pw.textContent('#task-list li.batch .task-state');
  assert.equal(await batch(), '已完成 0 项，剩余 2000 项（1996 项排队中）');
  // Each finished transfer lets the next one start.
  await finishTransfer(pw, 0);
  await pw.waitForFunction(() => window.stubCalls.download === 5);
  assert.equal(await batch(), '已完成 1 项，剩余 1999 项（1995 项排队中）');
  assert.equal(await pw.textContent('#task-title'), '正在处理（1995 项）');
  // The cancel reaches the four running ones, which end cancelled.
  await pw.click('#task-list li.batch .task-cancel');
  await pw.waitForFunction(() => /已取消其余$/.test(document.querySelector('#task-list li.batch .task-state').textContent));
  await pw.waitForFunction(() => window.cancelled.length === 4);
  assert.deepEqual(await pw.evaluate(() => window.cancelled.sort((a, b) => a - b)), [2, 3, 4, 5]);
  for (const i of [1, 2, 3, 4]) await finishTransfer(pw, i, '已取消');
  await pw.waitForFunction(() => document.getElementById('task-title').textContent === '处理完成');
  assert.equal(await batch(), '已完成 1 项，已取消 1999 项');
  assert.equal(await pw.evaluate(() => window.stubCalls.download), 5);
  assert.deepEqual(problems, []);
  await pw.close();
});

// The stand-in answers `command` with fresh ids from 1, keeping each call's
// id and remote path in window.started; finishTransfer(pw, i, error) sends
// the final event of the i-th, named as the program names it.
const startedTransfers = (pw, command) => pw.evaluate((command) => {
  window.started = [];
  window.cancelled = [];
  window.nextId = 0;
  window.stubHost.answer(command, 1, (args) => {
    const id = ++window.nextId;
    window.started.push({ id, path: args.remote || args.remoteDir });
    return id;
  });
}, command);
const finishTransfer = (pw, i, error = null) => pw.evaluate(({ i, error }) => {
  const t = window.started[i];
  window.stubHost.emit('transfer-progress', {
    id: t.id, kind: 'download', name: t.path.slice(t.path.lastIndexOf('/') + 1), done: error ? 0 : 1, total: error ? 0 : 1,
    finished: true, error, file_idx: 0, file_total: 0,
  });
}, { i, error });

test('chromium: 500 downloads from a folder of 20,000 list it never; a refresh keeps the place the user has now', async () => {
  const { pw, problems } = await chromiumPage();
  await openRow(pw, 'docs');
  // The folder as a listing of 20,000 files from the stand-in, every 40th
  // named with "选"; one with a time past the dates a script holds.
  await pw.evaluate(() => {
    const n = 20000;
    const names = Array.from({ length: n }, (_, i) => `条 ${String(i).padStart(5, '0')}${i % 40 === 0 ? ' 选' : ''}.bin`);
    const times = new Array(n).fill(1700000000000);
    times[1] = 9e15;
    window.big = { names, kinds: 'F'.repeat(n), sizes: new Array(n).fill(1), modified_ms: times };
    window.stubHost.answer('list', 0, (args) => (args.path === 'docs/big20k' ? window.big : undefined));
  });
  await openRow(pw, 'big20k');
  await startedTransfers(pw, 'download');
  await pw.click('#search');
  await pw.keyboard.type('选');
  await pw.waitForFunction(() => S.view.length === 500);
  await downloadShown(pw);
  // Each one ends as soon as it has started.
  await pw.evaluate(() => new Promise((resolve) => {
    let ended = 0;
    const step = () => {
      while (ended < window.started.length) {
        const t = window.started[ended++];
        window.stubHost.emit('transfer-progress', {
          id: t.id, kind: 'download', name: t.path.slice(t.path.lastIndexOf('/') + 1), done: 1, total: 1, finished: true,
          error: null, file_idx: 0, file_total: 0,
        });
      }
      if (ended === 500) resolve(); else setTimeout(step, 1);
    };
    step();
  }));
  await pw.waitForFunction(() => S.batches.size === 0, null, { timeout: 60000 });
  assert.equal(await pw.evaluate(() => window.stubCalls.list), 1);
  assert.equal(await pw.textContent('#task-list li.batch .task-state'), '已完成 500 项');
  // A refresh answered while the user scrolls on shows where the user is
  // then, not where the refresh began.
  await pw.click('#search');
  await pw.keyboard.press('Escape');
  await pw.waitForFunction(() => S.view.length === 20000);
  await pw.evaluate(() => window.stubHost.answer('list', 2000, (args) => (args.path === 'docs/big20k' ? window.big : undefined)));
  const top = (rows) => pw.evaluate((rows) => {
    const area = document.getElementById('table-area');
    area.scrollTop = rows * rowsShown.height;
    return area.scrollTop;
  }, rows);
  await top(5000);
  await pw.click('#tb-refresh');
  const now = await top(8000);
  await pw.waitForFunction(() => window.stubCalls.list === 2 && !S.listingBusy);
  assert.equal(await pw.evaluate(() => document.getElementById('table-area').scrollTop), now);
  await pw.evaluate(() => { document.getElementById('table-area').scrollTop = 0; });
  assert.equal(await pw.textContent('#file-rows tr[data-name="条 00001.bin"] td:nth-child(3)'), '—');
  assert.deepEqual(problems, []);
  await pw.close();
});

test('chromium: a batch holds its transfers by id: the same names elsewhere are none of its own', async () => {
  const { pw, problems } = await chromiumPage();
  await startedTransfers(pw, 'download');
  await pw.evaluate(() => window.stubHost.answer('cancel_transfer', 1, (args) => { window.cancelled.push(args.id); return true; }));
  await openRow(pw, 'docs');
  await openRow(pw, 'same');
  // y/a.txt alone, under way.
  await openRow(pw, 'y');
  await pw.evaluate(() => window.bridgeTest.answerDialog('/tmp/a.txt'));
  await pw.dblclick('#file-rows tr[data-name="a.txt"] td:nth-child(2)');
  await pw.waitForFunction(() => window.started.length === 1);
  await pw.evaluate(() => window.stubHost.emit('transfer-progress', {
    id: 1, kind: 'download', name: 'a.txt', done: 1, total: 10, finished: false, error: null, file_idx: 0, file_total: 0,
  }));
  // x's six files, four at a time, a.txt among them.
  await pw.keyboard.press('Backspace');
  await pw.waitForSelector('#file-rows tr[data-name="x"]');
  await openRow(pw, 'x');
  await downloadShown(pw);
  await pw.waitForFunction(() => window.stubCalls.download === 5);
  const batch = () => pw.textContent('#task-list li.batch .task-state');
  // y/a.txt ends: no turn of the batch ends with it.
  await finishTransfer(pw, 0);
  await pw.waitForFunction(() => [...document.querySelectorAll('#task-list li:not(.batch) .task-state')].some((s) => s.textContent === '完成'));
  assert.equal(await batch(), '已完成 0 项，剩余 6 项（2 项排队中）');
  // The batch's 取消 reaches its four, and nothing else.
  await pw.click('#task-list li.batch .task-cancel');
  await pw.waitForFunction(() => window.cancelled.length === 4);
  assert.deepEqual(await pw.evaluate(() => window.cancelled.sort((a, b) => a - b)), [2, 3, 4, 5]);
  for (const i of [1, 2, 3, 4]) await finishTransfer(pw, i, i === 1 ? '下载失败: 已取消' : '已取消');
  await pw.waitForFunction(() => document.getElementById('task-title').textContent === '处理完成');
  assert.equal(await batch(), '已完成 0 项，已取消 6 项');
  assert.equal(await pw.evaluate(() => window.stubCalls.download), 5);
  assert.deepEqual(problems, []);
  await pw.close();
});

test('chromium: a delete batch lists which items failed and why', async () => {
  const { pw, problems } = await chromiumPage();
  await openRow(pw, 'docs');
  await openRow(pw, 'del');
  assert.equal(await env.control('fail remove 删除失败：文件不可更改（immutable）'), 'failing');
  await pw.click('#file-rows tr td:nth-child(2)');
  await pw.keyboard.press('Control+a');
  await pw.keyboard.press('Delete');
  await confirmShown(pw);
  await pw.keyboard.press('Enter');
  await pw.waitForFunction(() => {
    const s = document.querySelector('#task-list li.batch .task-state');
    return s && s.textContent === '已完成 2 项，失败 1 项';
  });
  // The one the failure names is the one still there.
  const left = readdirSync(join(env.info.docs, 'del'));
  assert.equal(left.length, 1);
  const failure = `${left[0]}：删除失败：文件不可更改（immutable）`;
  assert.equal(await pw.getAttribute('#task-list li.batch .task-state', 'title'), `已完成 2 项，失败 1 项\n${failure}`);
  await pw.click('#task-list li.batch .task-more');
  assert.deepEqual(await pw.$$eval('#task-list li.batch .failures li', (l) => l.map((x) => x.textContent)), [failure]);
  await pw.waitForFunction(() => document.getElementById('toast').textContent === '已删除 2 项，失败 1 项');
  assert.deepEqual(problems, []);
  await pw.close();
});

test('chromium: cut rows cost a redraw no more than plain ones, with 100,000 cut', async () => {
  const { pw, problems } = await chromiumPage();
  await openRow(pw, 'docs');
  // The folder "big" as a listing of 100,000 files from the stand-in.
  await pw.evaluate(() => {
    const n = 100000;
    const entries = {
      names: Array.from({ length: n }, (_, i) => `大 ${String(i).padStart(6, '0')}.txt`),
      kinds: 'F'.repeat(n),
      sizes: Array.from({ length: n }, (_, i) => i),
      modified_ms: new Array(n).fill(0),
    };
    window.stubHost.answer('list', 0, (args) => (args.path === 'docs/big' ? entries : undefined));
  });
  await openRow(pw, 'big');
  assert.equal(await pw.evaluate(() => S.view.length), 100000);
  await pw.click('#file-rows tr td:nth-child(2)');
  await pw.keyboard.press('Control+a');
  // The median cost of redrawing the rows in the middle of the list.
  const redraw = () => pw.evaluate(() => {
    document.getElementById('table-area').scrollTop = 50000 * rowsShown.height;
    const times = [];
    for (let i = 0; i < 15; i++) {
      const t0 = performance.now();
      drawRows(true);
      void document.getElementById('file-rows').offsetHeight;
      times.push(performance.now() - t0);
    }
    return times.sort((a, b) => a - b)[7];
  });
  await redraw();
  const plain = await redraw();
  await pw.keyboard.press('Control+x');
  await pw.waitForFunction(() => document.querySelectorAll('#file-rows tr.cut').length > 0);
  await redraw();
  const cut = await redraw();
  assert.equal(await pw.evaluate(() => [...document.querySelectorAll('#file-rows tr')].every((r) => r.classList.contains('cut'))), true);
  assert.ok(cut <= 2 * plain + 1, `redraw: ${plain.toFixed(2)} ms plain, ${cut.toFixed(2)} ms with 100,000 cut`);
  await pw.keyboard.press('Escape');
  await pw.waitForFunction(() => document.querySelectorAll('#file-rows tr.cut').length === 0);
  assert.deepEqual(problems, []);
  await pw.close();
});

test('chromium: a delete asks in the page\'s own dialog; Escape keeps, Enter deletes', async () => {
  const { pw, problems, natives } = await chromiumPage();
  await openRow(pw, 'docs');
  await openRow(pw, 'small');
  await pw.evaluate(() => window.stubHost.answer('remove', 1));
  await pw.click('#file-rows tr[data-name="one.txt"] td:nth-child(2)');
  await pw.keyboard.press('Delete');
  assert.equal(await confirmShown(pw), '确定删除「one.txt」？\n此操作不可恢复。');
  assert.equal(await pw.textContent('#confirm-title'), '请确认');
  // Keys go to the dialog alone while it is open.
  await pw.keyboard.press('Delete');
  await pw.keyboard.press('Escape');
  await pw.waitForSelector('#confirm-dialog', { state: 'hidden' });
  assert.equal(await pw.evaluate(() => window.stubCalls.remove), undefined);
  await pw.keyboard.press('Delete');
  await confirmShown(pw);
  await pw.keyboard.press('Enter');
  await pw.waitForFunction(() => window.stubCalls.remove === 1);
  await pw.waitForFunction(() => document.getElementById('toast').textContent === '已删除 1 项');
  assert.deepEqual([problems, natives], [[], []]);
  await pw.close();
});

test('chromium: the toast of a download comes before its task says 完成', async () => {
  const { pw, problems } = await chromiumPage();
  await openRow(pw, 'docs');
  await openRow(pw, 'small');
  await pw.evaluate(() => {
    window.seen = [];
    const note = (what) => { if (window.seen[window.seen.length - 1] !== what) window.seen.push(what); };
    new MutationObserver(() => {
      const t = document.getElementById('toast');
      if (!t.hidden) note(`toast ${t.textContent}`);
      for (const s of document.querySelectorAll('#task-list .task-state')) note(`task ${s.textContent}`);
    }).observe(document.body, { childList: true, subtree: true, characterData: true, attributes: true });
  });
  const target = join(env.dataDir, 'two.txt');
  // The command's answer comes late, after the small file's own events.
  assert.equal(await env.control('delay download 500'), 'delayed');
  await pw.evaluate((p) => window.bridgeTest.answerDialog(p), target);
  await pw.dblclick('#file-rows tr[data-name="two.txt"] td:nth-child(2)');
  await pw.waitForFunction(() => window.seen.includes('task 完成'), null, { timeout: 30000 });
  const seen = await pw.evaluate(() => window.seen);
  const toastAt = seen.indexOf('toast 开始下载 two.txt');
  assert.ok(toastAt >= 0 && toastAt < seen.indexOf('task 完成'), seen.join(' | '));
  assert.deepEqual(problems, []);
  await pw.close();
});

test('chromium: a failed connect is diagnosed with this platform\'s reason; a connect that succeeds hides it', async () => {
  const { pw, problems } = await chromiumPage();
  await pw.evaluate(() => host.invoke('client_disconnect', {}));
  await pw.waitForFunction(() => document.getElementById('conn-badge').textContent !== '已连接');
  assert.equal(await env.control('fail connect_device 连接失败：测试'), 'failing');
  await pw.click('#server-list li .name');
  await pw.waitForSelector('#diag-box:not([hidden])');
  assert.equal(await pw.textContent('#diag-box'), '自动只读诊断未完成：system_root_unknown');
  await pw.click('#server-list li .name');
  await pw.waitForFunction(() => document.getElementById('conn-badge').textContent === '已连接', null, { timeout: 30000 });
  await pw.waitForSelector('#diag-box', { state: 'hidden' });
  assert.deepEqual(problems, []);
  await pw.close();
});
