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
    const start = (item) => (item.dir
      ? host.invoke('download_dir', { remoteDir: item.path, saveDir: dir, expectedGeneration })
      : host.invoke('download', { remote: item.path, savePath: localJoin(dir, item.name), expectedGeneration }));
    const items = names.filter((n) => kinds.has(n)).map((n) => ({ name: n, path: fullPath(n, folder), dir: kinds.get(n) === 'Dir' }));
    queueDownloads(items, start, valid);
  } catch (e) {
    toastError(e);
  }
}

// Every transfer is held by the id its command answered: its final event,
// named by that id, ends it for whoever started it (a batch, an upload's
// folder), and a batch's 取消 reaches it before it has sent any event.
const transferEnds = new Map();  // id -> what its end does, given its error or null
function watchTransfer(id, ended) {
  // A small file's final event may come before its command's answer.
  const t = S.tasks.get(`t-${id}`);
  if (t && t.finished) ended(t.error);
  else transferEnds.set(id, ended);
}
function transferEnded(id, error) {
  const ended = transferEnds.get(id);
  if (!ended) return;
  transferEnds.delete(id);
  ended(error);
}
async function cancelId(id) {
  try { await host.invoke('cancel_transfer', { id }); } catch (e) { toastError(e); }
}
function cancelTransfer(t) {
  if (t) cancelId(Number(t.id));
}

// Transfers of one download batch run this many at a time; the others wait
// their turn in the page, and a cancel of the batch drops them and cancels
// the running ones. An item is {name, path (remote), dir}; one whose start
// is refused fails alone.
const DOWNLOADS_AT_ONCE = 4;
const downloadQueues = new Set();
function queueDownloads(items, start, valid) {
  const q = { items: items.slice(), start, valid, running: new Set(), starting: 0, stopped: false, batch: null };
  if (items.length > 1) {
    q.batch = openBatch('download', items.length);
    q.batch.queued = items.length;
    const r = q.batch.r;
    r.cancel = el('button', { class: 'task-cancel', text: '取消', title: '取消这批下载（排队中的不再开始）', onclick: () => cancelQueue(q) });
    r.head.append(r.cancel);
    drawBatch(q.batch);
  }
  downloadQueues.add(q);
  pumpDownloads(q);
}
function pumpDownloads(q) {
  while (q.running.size + q.starting < DOWNLOADS_AT_ONCE && q.items.length) {
    if (!q.valid()) { dropQueued(q); break; }
    const item = q.items.shift();
    if (q.batch) { q.batch.queued -= 1; setText(q.batch.current, item.name); drawBatch(q.batch); }
    startDownload(q, item);
  }
  settleQueue(q);
}
async function startDownload(q, item) {
  q.starting += 1;
  let id;
  try {
    id = Number(await q.start(item));
  } catch (e) {
    q.starting -= 1;
    if (!q.batch) toastError(e);
    itemEnded(q, item, String(e));
    return;
  }
  q.starting -= 1;
  q.running.add(id);
  if (q.stopped) cancelId(id);
  watchTransfer(id, (error) => {
    q.running.delete(id);
    itemEnded(q, item, error);
  });
}
function itemEnded(q, item, error) {
  if (q.batch) batchStep(q.batch, item.name, error);
  pumpDownloads(q);
}
function dropQueued(q) {
  const dropped = q.items.length;
  q.items = [];
  if (q.batch) {
    q.batch.queued = 0;
    q.batch.stopping = true;
    batchDropped(q.batch, dropped);
  }
}
function settleQueue(q) {
  if (q.running.size > 0 || q.starting > 0 || q.items.length > 0 || !downloadQueues.has(q)) return;
  downloadQueues.delete(q);
  if (q.batch) closeBatch(q.batch);
}
function cancelQueue(q) {
  q.stopped = true;
  dropQueued(q);
  // Those still starting are cancelled once their id is known.
  for (const id of q.running) cancelId(id);
  settleQueue(q);
}

// An upload changes its folder: once the uploads started together (one, or
// a desktop drop's) have all ended, the folder is listed again if it is
// still shown, at most once a second.
const RELIST_GAP_MS = 1000;
const relist = { timer: null, last: -Infinity };
function relistSoon(folder) {
  if (relist.timer) return;
  relist.timer = setTimeout(() => {
    relist.timer = null;
    if (!S.connected || S.currentPath !== folder) return;
    // A listing under way may have begun before the upload ended.
    if (S.listingBusy) { relistSoon(folder); return; }
    relist.last = performance.now();
    refresh();
  }, Math.max(0, relist.last + RELIST_GAP_MS - performance.now()));
}
function uploadGroup(folder) {
  return { folder, running: 0, started: 0, open: true };
}
async function startUpload(group, local, remote) {
  const id = Number(await host.invoke('upload', { local, remote }));
  group.running += 1;
  group.started += 1;
  watchTransfer(id, () => {
    group.running -= 1;
    groupEnded(group);
  });
}
function closeGroup(group) {
  group.open = false;
  groupEnded(group);
}
function groupEnded(group) {
  if (!group.open && group.running === 0 && group.started > 0) relistSoon(group.folder);
}

async function upload(folderMode) {
  if (S.opBusy || busyConnecting() || S.listingBusy || !S.connected) return;
  if (!S.currentPath) { toastError(ROOT_CREATE); return; }
  const folder = S.currentPath;
  const gen = S.connectionGeneration;
  const group = uploadGroup(folder);
  try {
    let chosen = await host.invoke(folderMode ? 'pick_directory' : 'open_dialog', {});
    if (chosen == null || gen !== S.connectionGeneration || busyConnecting()) return;
    chosen = String(chosen);
    const name = lastSegment(folderMode ? chosen.replace(/[\\/]+$/, '') : chosen);
    await startUpload(group, chosen, `${folder}/${name}`);
    toast(folderMode ? `开始上传文件夹 ${name}` : `开始上传 ${name}`);
  } catch (e) {
    toastError(e);
  } finally {
    closeGroup(group);
  }
}

async function desktopDrop(paths) {
  if (!Array.isArray(paths) || !paths.length) return;
  if (!S.connected || S.opBusy || busyConnecting() || S.listingBusy) { toastError('未连接或正在执行操作，无法上传'); return; }
  if (!S.currentPath) { toastError(ROOT_CREATE); return; }
  const folder = S.currentPath;
  const gen = S.connectionGeneration;
  const group = uploadGroup(folder);
  for (const p of paths.map(String)) {
    if (gen !== S.connectionGeneration || busyConnecting()) break;
    const name = lastSegment(p);
    try {
      await startUpload(group, p, `${folder}/${name}`);
      toast(`开始上传 ${name}`);
    } catch (e) {
      toastError(e);
    }
  }
  closeGroup(group);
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
    transferEnded(Number(p.id), error);
    taskFinished();
    if (error && !error.includes('已取消')) toastError(`${p.kind === 'upload' ? '上传' : '下载'}失败：${error}`);
  }
}
