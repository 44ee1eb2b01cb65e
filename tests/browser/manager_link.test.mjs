// The manager's page, its engine and the file server over a slow link: the
// rate and progress the task window shows for real transfers, limited by
// the link and not by what our own buffers take or what a file already held.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startBridge, openPage, connectedTo, toastIs, row, open, pick, b3, bytes, taskState, onConfirm } from './manager_fixture.mjs';

const MiB = 1 << 20;
// 40 Mbit/s: slow enough for a sanitized build on two busy cores to fill.
const RATE = 5e6;
const root = process.getuid?.() === 0;
let env, local;

before(async () => {
  if (!root) return;
  env = await startBridge({ server: true, link: { rate: RATE } });
  local = mkdtempSync(join(tmpdir(), 'ferrant-link-'));
});

after(async () => {
  await env?.stop();
  if (local) rmSync(local, { recursive: true, force: true });
});

// Every text the transfer rows show, in order, with the page's time:
// { key, state ("8.0 MB / 32.0 MB"), pct ("25% · 4.8 MB/s"), at }.
const watchTasks = (page) => page.evaluate(() => {
  window.taskTexts = [];
  const last = new Map();
  new MutationObserver(() => {
    for (const li of document.querySelectorAll('#task-list li[data-key^="t-"]')) {
      const state = li.querySelector('.task-state').textContent;
      const pct = li.querySelector('.task-pct')?.textContent ?? '';
      const key = li.dataset.key;
      if (last.get(key) === state + pct) continue;
      last.set(key, state + pct);
      window.taskTexts.push({ key, state, pct, at: performance.now() });
    }
  }).observe(document.getElementById('task-list'), { childList: true, subtree: true, characterData: true });
});
const UNITS = { B: 1, KB: 1024, MB: MiB, GB: 1024 * MiB };
const amount = (text) => {
  const m = /^([\d.]+) (B|KB|MB|GB)/.exec(text);
  return m ? Number(m[1]) * UNITS[m[2]] : null;
};
// The texts of the one transfer shown, with the bytes done and the rate read
// from them (null where none is shown).
async function shownTexts(page) {
  const texts = await page.evaluate(() => window.taskTexts);
  const keys = new Set(texts.map((t) => t.key));
  assert.equal(keys.size, 1, JSON.stringify(texts));
  return texts.map((t) => ({ ...t, done: amount(t.state), rate: t.pct.includes(' · ') ? amount(t.pct.split(' · ')[1]) : null }));
}
// What the page shows keeps to what the link carries. Each rate shown is at
// most twice the link's (a burst of answers, or bytes a file already held,
// counted as speed would show far more), and the last one at least half of
// what the whole transfer averaged. The bar never steps back (nothing is
// sent again on this link), and never leaps but by what a folder's next
// file held: within a quarter of a second it gains at most 8 MiB (two
// batches of 1 MiB of each of four chunks under way), where a bar that
// stood still while data crossed leaps by what crossed meanwhile.
// The file of a folder under way, as the row names its place in the list.
const fileOf = (t) => /（第 (\d+) 个/.exec(t.state)?.[1];
function fitsTheLink(shown) {
  const log = shown.map((t) => `${Math.round(t.at)} ${t.state} ${t.pct}`).join('\n');
  const rates = shown.filter((t) => t.rate !== null).map((t) => t.rate);
  assert.ok(rates.length >= 2, `too few rates shown:\n${log}`);
  for (const r of rates) assert.ok(r <= 2 * RATE, `${r} B/s shown on a link of ${RATE} B/s:\n${log}`);
  const moving = shown.filter((t) => t.done !== null);
  const averaged = ((moving.at(-1).done - moving[0].done) * 1000) / (moving.at(-1).at - moving[0].at);
  assert.ok(rates.at(-1) >= averaged / 2, `the last rate ${rates.at(-1)} B/s, the transfer averaged ${averaged}:\n${log}`);
  // What crossed: the bar's gains, but for the first one after a folder's
  // next file is announced, which is what that file already held.
  let crossed = 0;
  let started = false;
  moving.forEach((b, i) => {
    if (i === 0) return;
    const a = moving[i - 1];
    assert.ok(b.done >= a.done, `the bar stepped back to ${b.state}:\n${log}`);
    if (fileOf(a) !== fileOf(b)) started = true;
    else if (b.done > a.done && started) started = false;
    else crossed += b.done - a.done;
    b.crossed = crossed;
  });
  moving[0].crossed = 0;
  for (const b of moving) {
    const a = moving.findLast((t) => t.at < b.at - 250);
    if (a) assert.ok(b.crossed - a.crossed <= 8 * MiB, `the bar leapt from ${a.state} to ${b.state} at ${Math.round(b.at)}:\n${log}`);
  }
}

// What an interrupted download of `remote` (holding `content`) leaves
// beside `target`: its first four chunks of 4 MiB on disk, and the record
// naming them.
function interrupted(target, remote, content) {
  writeFileSync(`${target}.download-part`, Buffer.concat([content.subarray(0, 16 * MiB),
    Buffer.alloc(content.length - 16 * MiB)]));
  writeFileSync(`${target}.download-part.json`, JSON.stringify({
    size: content.length, done: [0, 1, 2, 3], fingerprint: env.info.fingerprint.toLowerCase(), remote,
    version: b3(join(env.info.docs, remote.slice('docs/'.length))),
  }));
}

// `name` downloaded through the toolbar to `to` (the dialog's answer), its
// texts watched from the start.
async function downloaded(page, name, to, toast) {
  await watchTasks(page);
  await pick(page, name);
  await page.evaluate((p) => window.bridgeTest.answerDialog(p), to);
  await page.click('#tb-download');
  await toastIs(page, toast);
  assert.equal(await taskState(page, name, '⬇'), '完成');
}

test('an upload over a 40 Mbit/s link shows the rate the link carries', { skip: !root && 'needs root: a network namespace' }, async () => {
  const { page, problems } = await openPage(env);
  await connectedTo(env, page);
  await open(page, 'docs');
  await row(page, 'a.txt').waitFor();
  const file = join(local, 'up.bin');
  writeFileSync(file, bytes(48 * MiB, 11));
  await watchTasks(page);
  await page.evaluate((p) => window.bridgeTest.answerDialog(p), file);
  await page.click('#tb-upload');
  await toastIs(page, '开始上传 up.bin');
  assert.equal(await taskState(page, 'up.bin'), '完成');
  assert.equal(b3(join(env.info.docs, 'up.bin')), b3(file));
  fitsTheLink(await shownTexts(page));
  assert.deepEqual(problems, []);
  await page.close();
});

test('a resumed download shows what its part file held at once, and no rate from it', { skip: !root && 'needs root: a network namespace' }, async () => {
  const { page, problems } = await openPage(env);
  await connectedTo(env, page);
  const content = bytes(48 * MiB, 12);
  writeFileSync(join(env.info.docs, 'big.bin'), content);
  await open(page, 'docs');
  await row(page, 'big.bin').waitFor();
  const target = join(local, 'big.bin');
  interrupted(target, 'docs/big.bin', content);
  await downloaded(page, 'big.bin', target, '开始下载 big.bin');
  assert.equal(b3(target), b3(join(env.info.docs, 'big.bin')));
  const shown = await shownTexts(page);
  assert.equal(shown[0].state, '16.0 MB / 48.0 MB', JSON.stringify(shown));
  fitsTheLink(shown);
  assert.deepEqual(problems, []);
  await page.close();
});

test('a folder download with a resumed file: what the file held is no speed', { skip: !root && 'needs root: a network namespace' }, async () => {
  const { page, problems } = await openPage(env);
  await onConfirm(page, () => true);
  await connectedTo(env, page);
  const remote = join(env.info.docs, 'set');
  mkdirSync(remote);
  writeFileSync(join(remote, 'a.bin'), bytes(12 * MiB, 13));
  const resumed = bytes(28 * MiB, 14);
  writeFileSync(join(remote, 'b.bin'), resumed);
  mkdirSync(join(local, 'set'));
  interrupted(join(local, 'set', 'b.bin'), 'docs/set/b.bin', resumed);
  await open(page, 'docs');
  await row(page, 'set').waitFor();
  await downloaded(page, 'set', local, '开始下载 1 项');
  // Each file's progress says which one of the two it is.
  const shown = await shownTexts(page);
  const states = shown.filter((t) => t.done > 0).map((t) => t.state);
  assert.ok(states.every((t) => t.endsWith('个，共 2 个文件）')), states.join('\n'));
  assert.ok(states.some((t) => t.includes('（第 1 个')) && states.some((t) => t.includes('（第 2 个')), states.join('\n'));
  for (const f of ['a.bin', 'b.bin']) assert.equal(b3(join(local, 'set', f)), b3(join(remote, f)), f);
  fitsTheLink(shown);
  assert.deepEqual(problems, []);
  await page.close();
});
