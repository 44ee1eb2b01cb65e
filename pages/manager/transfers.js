'use strict';
// Downloads and uploads, and what their progress events do.

async function download() {
  if (!S.selected.size || !S.connected || busyConnecting()) return;
  const batch = { gen: S.connectionGeneration, fp: S.activeFp };
  const expectedGeneration = S.backendGen;
  const folder = S.currentPath;
  const names = [...S.selected];
  const kinds = new Map(S.entries.map((e) => [e.name, e.kind]));
  const valid = () => S.connected && S.connectionGeneration === batch.gen && S.activeFp === batch.fp && !busyConnecting();
  // Every name below ends up in a local path: none may leave the chosen folder.
  const bad = names.find((n) => kinds.has(n) && !validEntryName(n));
  if (bad !== undefined) { toastError(badNameText(bad)); return; }
  try {
    if (names.length === 1 && kinds.get(names[0]) === 'File') {
      const name = names[0];
      const chosen = await host.invoke('save_dialog', { fileName: name });
      if (chosen == null || !valid()) return;
      // Said before the call: a small file's task may finish before it answers.
      toast(`开始下载 ${name}`);
      await host.invoke('download', { remote: fullPath(name, folder), savePath: chosen, expectedGeneration });
      return;
    }
    const dir = await host.invoke('pick_directory', {});
    if (dir == null || !valid()) return;
    // Files of the batch replace local ones of the same name (asked once);
    // a folder's files never replace local ones: those are skipped.
    const files = names.some((n) => kinds.get(n) === 'File');
    const dirs = names.some((n) => kinds.get(n) === 'Dir');
    const shown = visible(dir);
    if (files) {
      const ask = dirs
        ? `下载到「${shown}」：\n· 选中的文件将覆盖同名的本地文件\n· 文件夹中与本地同名的文件将跳过（不覆盖）\n继续下载？`
        : `下载到「${shown}」：同名的本地文件将被覆盖。\n继续下载？`;
      if (!await askConfirm(ask) || !valid()) return;
    }
    setTaskNote(files && dirs ? `下载到 ${dir}（选中的文件覆盖同名文件；文件夹中的同名文件跳过）`
      : files ? `下载到 ${dir}（同名文件将被覆盖）` : `下载到 ${dir}（文件夹中与本地同名的文件将跳过，不覆盖）`);
    toast(`开始下载 ${names.length} 项`);
    const start = (n) => (kinds.get(n) === 'Dir'
      ? host.invoke('download_dir', { remoteDir: fullPath(n, folder), saveDir: dir, expectedGeneration })
      : host.invoke('download', { remote: fullPath(n, folder), savePath: localJoin(dir, n), expectedGeneration }));
    await queueDownloads(names.filter((n) => kinds.has(n)), start, valid);
  } catch (e) {
    toastError(e);
  }
}

// Transfers of one download batch run this many at a time; the others wait
// their turn in the page, and a cancel of the batch drops them.
const DOWNLOADS_AT_ONCE = 4;
const downloadQueues = new Set();
function queueDownloads(names, start, valid) {
  const q = { names: names.slice(), start, valid, running: new Map(), count: 0, batch: null };
  if (names.length > 1) {
    q.batch = openBatch('download', names.length);
    q.batch.queued = names.length;
    const r = q.batch.r;
    r.cancel = el('button', { class: 'task-cancel', text: '取消', title: '取消这批下载（排队中的不再开始）', onclick: () => cancelQueue(q) });
    r.head.append(r.cancel);
    drawBatch(q.batch);
  }
  downloadQueues.add(q);
  return pumpDownloads(q);
}
async function pumpDownloads(q) {
  while (q.count < DOWNLOADS_AT_ONCE && q.names.length) {
    if (!q.valid()) { dropQueued(q); break; }
    const n = q.names.shift();
    if (q.batch) q.batch.queued -= 1;
    q.count += 1;
    // Its final event, named by it, ends its turn (it may come before the answer).
    q.running.set(n, (q.running.get(n) || 0) + 1);
    if (q.batch) { setText(q.batch.current, n); drawBatch(q.batch); }
    try {
      await q.start(n);
    } catch (e) {
      // A refused start ends the batch, as a failed call always has.
      turnEnded(q, n, false);
      dropQueued(q);
      settleQueue(q);
      throw e;
    }
  }
  settleQueue(q);
}
function turnEnded(q, n, ok) {
  const left = q.running.get(n) - 1;
  if (left > 0) q.running.set(n, left); else q.running.delete(n);
  q.count -= 1;
  if (q.batch) batchStep(q.batch, ok);
}
function dropQueued(q) {
  q.names = [];
  if (q.batch) { q.batch.queued = 0; q.batch.cancelled = true; drawBatch(q.batch); }
}
function settleQueue(q) {
  if (q.count > 0 || q.names.length > 0 || !downloadQueues.has(q)) return;
  downloadQueues.delete(q);
  if (q.batch) closeBatch(q.batch);
}
function cancelQueue(q) {
  dropQueued(q);
  // The running ones of the batch are cancelled as their own 取消 would.
  for (const t of S.tasks.values()) {
    if (!t.finished && !t.op && t.kind === 'download' && q.running.has(t.name.split('/')[0])) cancelTransfer(t);
  }
  settleQueue(q);
}
// A download's final event: the batch it belongs to starts its next one.
function downloadEnded(name, kind, ok) {
  if (kind !== 'download') return;
  for (const q of downloadQueues) {
    if (!q.running.has(name)) continue;
    turnEnded(q, name, ok);
    pumpDownloads(q).catch((e) => toastError(e));
    return;
  }
}

async function upload(folderMode) {
  if (S.opBusy || busyConnecting() || S.listingBusy || !S.connected) return;
  if (!S.currentPath) { toastError(ROOT_CREATE); return; }
  const folder = S.currentPath;
  const gen = S.connectionGeneration;
  try {
    let chosen = await host.invoke(folderMode ? 'pick_directory' : 'open_dialog', {});
    if (chosen == null || gen !== S.connectionGeneration || busyConnecting()) return;
    chosen = String(chosen);
    const name = lastSegment(folderMode ? chosen.replace(/[\\/]+$/, '') : chosen);
    await host.invoke('upload', { local: chosen, remote: `${folder}/${name}` });
    toast(folderMode ? `开始上传文件夹 ${name}` : `开始上传 ${name}`);
  } catch (e) {
    toastError(e);
  }
}

async function desktopDrop(paths) {
  if (!Array.isArray(paths) || !paths.length) return;
  if (!S.connected || S.opBusy || busyConnecting() || S.listingBusy) { toastError('未连接或正在执行操作，无法上传'); return; }
  if (!S.currentPath) { toastError(ROOT_CREATE); return; }
  const folder = S.currentPath;
  const gen = S.connectionGeneration;
  for (const p of paths.map(String)) {
    if (gen !== S.connectionGeneration || busyConnecting()) break;
    const name = lastSegment(p);
    try {
      await host.invoke('upload', { local: p, remote: `${folder}/${name}` });
      toast(`开始上传 ${name}`);
    } catch (e) {
      toastError(e);
    }
  }
}

async function cancelTransfer(t) {
  if (!t) return;
  try { await host.invoke('cancel_transfer', { id: Number(t.id) }); } catch (e) { toastError(e); }
}

// The rate is measured over spans of at least a second from an anchor
// (bytes done at a time), so reports that come in bursts (chunks answered
// together) give no spikes. The first report of a transfer only sets the
// anchor: what was already done before (a resumed download) is no speed;
// nor is the first jump of a file in a folder by a chunk or more, which is
// what that file already held.
const RATE_SPAN_MS = 1000;
const CHUNKED_FILE = 2097152;
function onTransferProgress(p) {
  const key = `t-${p.id}`;
  const prev = S.tasks.get(key);
  const now = performance.now();
  const live = prev && !prev.finished && !prev.op;
  let speed = live ? prev.speed : 0;
  let anchor = live ? prev.anchor : null;
  let fresh = live ? prev.fresh : false;
  let done = Number(p.done) || 0;
  let total = Number(p.total) || 0;
  if (!p.finished) {
    if (total === 0 && p.file_idx > 0) {
      // A folder transfer announcing its next file: the bar stays.
      if (prev) { done = prev.done; total = prev.total; }
      fresh = true;
    } else if (total > 0) {
      if (!anchor) {
        anchor = { at: now, done };
      } else {
        if (fresh && done - prev.done >= CHUNKED_FILE) anchor = { at: anchor.at, done: anchor.done + done - prev.done };
        const span = now - anchor.at;
        if (span >= RATE_SPAN_MS && done >= anchor.done) {
          const rate = ((done - anchor.done) * 1000) / span;
          speed = speed === 0 ? rate : 0.7 * speed + 0.3 * rate;
          anchor = { at: now, done };
        }
      }
      fresh = false;
    }
  } else {
    speed = 0;
    // The last event of a failed transfer may carry no sizes: keep the bar.
    if (p.error && prev && total === 0) { done = prev.done; total = prev.total; }
  }
  const error = p.error == null ? null : String(p.error);
  setTask(key, {
    kind: p.kind, name: String(p.name), done, total, finished: Boolean(p.finished), error,
    cancelled: Boolean(error && error.includes('已取消')), op: false, id: p.id,
    file_idx: p.file_idx || 0, file_total: p.file_total || 0, speed, anchor, fresh,
  });
  if (!p.finished || error) $('task-window').hidden = false;
  if (!p.finished) { clearTimeout(S.hideTimer); S.hideTimer = null; }
  drawTaskTitle();
  if (p.finished) {
    downloadEnded(String(p.name), p.kind, !error);
    taskFinished();
    if (error && !error.includes('已取消')) toastError(`${p.kind === 'upload' ? '上传' : '下载'}失败：${error}`);
    else if (!error) refresh();
  }
}
