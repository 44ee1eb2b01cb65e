'use strict';
// Server-side operations on the selection: clipboard, paste, drag and
// drop inside the page, delete, new folder and rename.

const ROOT_CREATE = '根目录是共享文件夹列表——请先进入一个共享文件夹';
const ROOT_EDIT = '请先进入共享文件夹内操作';
// A cut item already in the folder it is pasted into: nothing to move.
const SAME_FOLDER = '已在目标文件夹中，未移动';
const selectedEntries = () => S.entries.filter((e) => S.selected.has(e.name));

function toClipboard(mode) {
  if (!S.currentPath) { toastError(ROOT_EDIT); return; }
  const paths = selectedEntries().map((e) => fullPath(e.name));
  if (!paths.length) return;
  setClipboard(mode, paths);
  toast(mode === 'copy' ? `已复制 ${paths.length} 项` : `已剪切 ${paths.length} 项——到目标位置后粘贴（Ctrl+V）`);
  drawTable();
}

// One server-side operation as a task of the window, awaited; an item of
// a batch (`batch` given) is shown by its batch's row instead of a row of
// its own, so that a batch of thousands keeps the window short.
async function runOp(kind, name, command, args, batch = null) {
  if (batch) {
    batch.active += 1;
    setText(batch.current, name);
    if (batch.current.title !== name) batch.current.title = name;
    drawTaskTitle();
    try {
      await host.invoke(command, args);
      return null;
    } catch (e) {
      return String(e);
    } finally {
      batch.active -= 1;
    }
  }
  const key = `op-${++S.opSeq}`;
  setTask(key, { kind, name, op: true, finished: false, error: null });
  taskAdded();
  try {
    await host.invoke(command, args);
    setTask(key, { ...S.tasks.get(key), finished: true });
    taskFinished();
    return null;
  } catch (e) {
    const text = String(e);
    setTask(key, { ...S.tasks.get(key), finished: true, error: text, cancelled: text.includes('已取消') });
    taskFinished();
    return text;
  }
}
// Runs `step(item, batch)` for each item in turn (each resolving to null or
// a failure text); several items are one batch of the task window, which
// shows how many are done and left and which failed, each by
// `nameOf(item)`. Resolves with the counts.
async function runBatch(kind, items, nameOf, step) {
  const batch = items.length > 1 ? openBatch(kind, items.length) : null;
  if (batch) batch.queued = items.length;
  let ok = 0;
  let fail = 0;
  for (const item of items) {
    if (batch) batch.queued -= 1;
    const err = await step(item, batch);
    if (err === null) ok += 1; else fail += 1;
    if (batch) batchStep(batch, nameOf(item), err);
  }
  if (batch) closeBatch(batch);
  return { ok, fail };
}

async function paste() {
  if (S.opBusy) { toastError(BUSY_OP); return; }
  const clip = S.clipboard;
  if (!clip.paths.length || !S.connected || busyConnecting() || S.listingBusy) return;
  if (!S.currentPath) { toastError('请进入目标文件夹后再粘贴'); return; }
  const target = S.currentPath;
  const gen = S.navGeneration;
  const cut = clip.mode === 'cut';
  S.opBusy = true;
  const remaining = [];
  const { ok, fail } = await runBatch(cut ? 'move' : 'copy', clip.paths, (src) => src, async (src, batch) => {
    if (cut && parentOf(src) === target) { remaining.push(src); return SAME_FOLDER; }
    const name = lastSegment(src);
    const err = await runOp(cut ? 'move' : 'copy', name, cut ? 'move_entry' : 'copy_entry', { from: src, to: `${target}/${name}` }, batch);
    if (err !== null) {
      remaining.push(src);
      // A batch lists its failures in its row.
      if (!batch) toastError(`${name}：${err}`);
    }
    return err;
  });
  S.opBusy = false;
  if (cut && S.clipboard === clip) setClipboard(remaining.length ? 'cut' : null, remaining);
  if (ok > 0) {
    toast(`${cut ? '移动' : '复制'}完成 ${ok} 项${fail ? `，${fail} 项未执行` : ''}`);
    if (gen === S.navGeneration && S.currentPath === target) refresh();
  }
  updateToolbar();
}

async function dropPaths(target, sources, copy) {
  if (S.opBusy || busyConnecting() || S.listingBusy || !S.connected) { toastError('正在执行操作或未连接，请稍候…'); return; }
  const usable = sources.filter((s) => parentOf(s) !== target && s !== target && !target.startsWith(`${s}/`));
  if (!usable.length) { toastError('不能移动/复制到自身或原位置'); return; }
  S.opBusy = true;
  const { ok, fail } = await runBatch(copy ? 'copy' : 'move', usable, (src) => src, async (src, batch) => {
    const name = lastSegment(src);
    const err = await runOp(copy ? 'copy' : 'move', name, copy ? 'copy_entry' : 'move_entry', { from: src, to: `${target}/${name}` }, batch);
    if (err !== null && !batch) toastError(`${name}：${err}`);
    return err;
  });
  S.opBusy = false;
  if (ok > 0) {
    toast(`${copy ? '复制' : '移动'}完成 ${ok} 项${fail ? `，失败 ${fail} 项` : ''}`);
    refresh();
  }
  updateToolbar();
}

// `place(ev)` names the element under the pointer that takes the drop and
// the folder it stands for, or null where nothing does.
function dropTarget(container, place) {
  const carries = (ev) => Array.from(ev.dataTransfer.types).includes('application/x-p2p-paths');
  container.addEventListener('dragover', (ev) => {
    const at = carries(ev) && place(ev);
    if (!at) return;
    ev.preventDefault();
    ev.dataTransfer.dropEffect = ev.ctrlKey ? 'copy' : 'move';
    at.node.classList.add('drop-over');
  });
  container.addEventListener('dragleave', (ev) => {
    const at = place(ev);
    if (at) at.node.classList.remove('drop-over');
  });
  container.addEventListener('drop', (ev) => {
    const at = place(ev);
    if (!at) return;
    at.node.classList.remove('drop-over');
    if (!carries(ev)) return;
    ev.preventDefault();
    ev.stopPropagation();
    let sources;
    try { sources = JSON.parse(ev.dataTransfer.getData('application/x-p2p-paths')); } catch (_) { return; }
    if (!Array.isArray(sources)) return;
    dropPaths(at.path, sources.map(String), ev.ctrlKey);
  });
}

async function removeSelected() {
  if (S.opBusy) { toastError(BUSY_OP); return; }
  if (S.listingBusy || busyConnecting()) return;
  const items = selectedEntries();
  if (!items.length) return;
  if (!S.currentPath) { toastError(ROOT_EDIT); return; }
  const ask = items.length === 1 ? `确定删除「${visible(items[0].name)}」？` : `确定删除选中的 ${items.length} 项？`;
  const folder = S.currentPath;
  const gen = S.navGeneration;
  if (!await askConfirm(`${ask}\n此操作不可恢复。`)) return;
  // The folder may have gone while the question was open.
  if (gen !== S.navGeneration || S.opBusy) return;
  S.opBusy = true;
  const { ok, fail } = await runBatch('delete', items, (e) => e.name,
    (e, batch) => runOp('delete', e.name, 'remove', { path: fullPath(e.name, folder), recursive: e.kind === 'Dir' }, batch));
  S.opBusy = false;
  S.selected.clear();
  if (ok > 0) toast(`已删除 ${ok} 项${fail ? `，失败 ${fail} 项` : ''}`);
  if (gen === S.navGeneration && S.currentPath === folder) refresh();
  updateToolbar();
}

function openMkdir() {
  if (!S.connected) return;
  if (!S.currentPath) { toastError(ROOT_CREATE); return; }
  $('mkdir-where').textContent = `位置：/${S.currentPath}`;
  $('mkdir-name').value = '';
  $('mkdir-dialog').hidden = false;
  $('mkdir-name').focus();
}
async function createFolder() {
  const name = $('mkdir-name').value.trim();
  if (!name) { toastError('请输入文件夹名称'); return; }
  try {
    await host.invoke('mkdir', { path: fullPath(name) });
    closeDialog('mkdir-dialog');
    toast('文件夹已创建');
    refresh();
  } catch (e) {
    toastError(e);
  }
}

let renaming = null;
function openRename() {
  if (!S.connected) return;
  if (!S.currentPath) { toastError(ROOT_EDIT); return; }
  const items = selectedEntries();
  if (items.length !== 1) return;
  renaming = { folder: S.currentPath, name: items[0].name };
  $('rename-where').textContent = `位置：/${S.currentPath}`;
  $('rename-name').value = items[0].name;
  $('rename-dialog').hidden = false;
  $('rename-name').focus();
}
async function doRename() {
  const name = $('rename-name').value.trim().replace(/^\/+|\/+$/g, '');
  if (!name || name.includes('/')) { toastError('请输入新名称（不含路径）'); return; }
  const { folder, name: old } = renaming;
  try {
    await host.invoke('move_entry', { from: fullPath(old, folder), to: fullPath(name, folder) });
    closeDialog('rename-dialog');
    toast('重命名完成');
    S.selected.clear();
    refresh();
  } catch (e) {
    toastError(e);
  }
}
