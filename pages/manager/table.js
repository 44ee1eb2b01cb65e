'use strict';
// The file table: its rows, drawn for the visible part, selection and
// context menus.

// A set beside the list: a redraw asks it for every row drawn.
function setClipboard(mode, paths) { S.clipboard = { mode, paths, set: new Set(paths) }; }
function isCut(path) { return S.clipboard.mode === 'cut' && S.clipboard.set.has(path); }

// The folder and listing the rows on screen were drawn for.
const drawn = { gen: -1, path: '' };
// The entry of a row while the row may react: its folder still shown and
// listed, no listing or connect under way, and its name still listed.
function rowEntry(tr) {
  if (!tr || drawn.gen !== S.navGeneration || drawn.path !== S.currentPath || S.listingBusy || busyConnecting()) return null;
  return entryNamed(tr.dataset.name) || null;
}
const ROW = (() => {
  const tr = document.createElement('tr');
  tr.draggable = true;
  for (let i = 0; i < 5; i++) tr.append(document.createElement('td'));
  tr.firstChild.className = 'icon-col';
  return tr;
})();
function rowCells(e) {
  if (!e.cells) {
    // Names show what they hold: a direction override or a line separator
    // written out, never drawn as the text around it reversed or hidden.
    e.cells = [e.kind === 'Dir' ? '📁' : '📄', visible(e.name), formatTime(e.modified_ms), visible(typeText(e)),
      e.kind === 'Dir' ? '—' : formatSize(e.size)];
  }
  return e.cells;
}

// Only the rows around the visible part of the table are drawn, with an
// empty band above and below standing in for the others at the rows' mean
// height: a folder of any size draws as quickly as a screenful. The style
// gives every row the same height; the mean absorbs what an engine rounds.
const EXTRA_ROWS = 60;  // drawn beyond the visible ones, above and below
const rowsShown = { first: 0, last: 0, height: 30, items: [] };

// Draws the table for the current view; `top` (a scroll position) is where
// the view starts, else it keeps the position as far as it still exists.
function drawTable(top) {
  const empty = $('table-empty');
  for (const th of document.querySelectorAll('#file-table th[data-key]')) {
    const base = th.dataset.label || (th.dataset.label = th.textContent);
    th.textContent = th.dataset.key === S.sortKey ? `${base} ${S.sortAsc ? '▲' : '▼'}` : base;
  }
  if (!S.connected) {
    rowsShown.items = [];
    S.view = [];
    drawRows(true, 0);
    empty.textContent = '未连接——请在左侧连接服务器';
    empty.hidden = false;
    updateToolbar();
    return;
  }
  const view = viewEntries();
  rowsShown.items = view;
  S.view = view.map((x) => x.name);
  drawn.gen = S.navGeneration;
  drawn.path = S.currentPath;
  drawRows(true, top);
  empty.hidden = view.length > 0;
  const f = S.listFailure;
  if (f && f.gen === S.navGeneration && f.path === S.currentPath && !S.entries.length) {
    // Not listed is no empty folder: the reason, and a way to try again.
    const retry = el('button', { text: '重试', title: '重新列出此文件夹' });
    retry.dataset.action = 'refresh';
    retry.addEventListener('click', act(refresh));
    empty.replaceChildren(el('div', { class: 'list-failure', text: `无法列出此文件夹：${visible(f.text)}` }), retry);
  } else {
    empty.textContent = S.query.trim() ? '没有与搜索匹配的项' : '（空文件夹）';
  }
  updateToolbar();
}

// Draws the rows for the table's scroll position (or for `top`, which then
// becomes the position); unless `always`, only when the drawn ones no
// longer cover the visible part with room to spare. The band drawn always
// lies within the current view, however far the table was scrolled.
function drawRows(always, top) {
  const area = $('table-area');
  const items = rowsShown.items;
  const h = rowsShown.height;
  const visible = Math.ceil(area.clientHeight / h) + 1;
  // Past the end of a shorter view the band is its last rows.
  const at = Math.min(Math.floor(Math.max(0, top ?? area.scrollTop) / h), Math.max(0, items.length - visible + 1));
  const spare = EXTRA_ROWS / 3;
  if (!always && top === undefined && rowsShown.first <= Math.max(0, at - spare)
    && rowsShown.last >= Math.min(items.length, at + visible + spare)) return;
  const first = Math.max(0, Math.min(items.length, at - EXTRA_ROWS));
  const last = Math.min(items.length, at + visible + EXTRA_ROWS);
  const cut = S.clipboard.mode === 'cut' && S.clipboard.paths.length > 0;
  const rows = document.createDocumentFragment();
  for (let i = first; i < last; i++) {
    const x = items[i];
    const tr = ROW.cloneNode(true);
    const name = x.name;
    tr.dataset.name = name;
    if (x.kind === 'Dir') tr.dataset.dir = '';
    if (S.selected.has(name)) tr.className = 'selected';
    if (cut && isCut(fullPath(name))) tr.classList.add('cut');
    const cells = rowCells(x);
    let td = tr.firstChild;
    for (let c = 0; c < 5; c++, td = td.nextSibling) td.textContent = cells[c];
    tr.children[1].title = cells[1];
    rows.append(tr);
  }
  const body = $('file-rows');
  body.replaceChildren(rows);
  rowsShown.first = first;
  rowsShown.last = last;
  // The bands first, so that no layout in between sees a shorter table
  // (which would pull the position back); then the rows' measure.
  const bands = () => {
    $('rows-before').style.height = `${first * rowsShown.height}px`;
    $('rows-after').style.height = `${(items.length - last) * rowsShown.height}px`;
  };
  bands();
  if (last > first) {
    const mean = body.getBoundingClientRect().height / (last - first);
    if (mean > 0 && mean !== rowsShown.height) { rowsShown.height = mean; bands(); }
  }
  if (top !== undefined) area.scrollTop = top;
}

// The rows' handlers, once for the whole table.
function setupRows() {
  const body = $('file-rows');
  const rowOf = (ev) => ev.target.closest && ev.target.closest('tr[data-name]');
  body.addEventListener('click', (ev) => {
    const tr = rowOf(ev);
    if (rowEntry(tr)) clickRow(tr.dataset.name, ev);
  });
  body.addEventListener('dblclick', (ev) => {
    const e = rowEntry(rowOf(ev));
    if (e) openOrDownload(e);
  });
  body.addEventListener('contextmenu', (ev) => {
    const tr = rowOf(ev);
    if (!tr) return;
    ev.preventDefault();
    ev.stopPropagation();
    const e = rowEntry(tr);
    if (!e) return;
    if (!S.selected.has(e.name)) selectOnly(e.name);
    rowMenu(e, ev.clientX, ev.clientY);
  });
  body.addEventListener('dragstart', (ev) => {
    const e = rowEntry(rowOf(ev));
    if (!e) { ev.preventDefault(); return; }
    if (!S.selected.has(e.name)) selectOnly(e.name);
    ev.dataTransfer.setData('application/x-p2p-paths', JSON.stringify([...S.selected].map((n) => fullPath(n))));
    ev.dataTransfer.effectAllowed = 'copyMove';
  });
  let queued = false;
  $('table-area').addEventListener('scroll', () => {
    if (queued) return;
    queued = true;
    requestAnimationFrame(() => { queued = false; drawRows(false); });
  }, { passive: true });
  // Folder rows take drops, into the folder the rows were drawn for.
  dropTarget(body, (ev) => {
    const tr = ev.target.closest && ev.target.closest('tr[data-dir]');
    return tr ? { node: tr, path: fullPath(tr.dataset.name, drawn.path) } : null;
  });
}

function markSelection() {
  for (const tr of $('file-rows').children) tr.classList.toggle('selected', S.selected.has(tr.dataset.name));
  updateToolbar();
}
function selectOnly(name) {
  S.selected = new Set([name]);
  S.anchor = name;
  markSelection();
}
function clickRow(name, ev) {
  if (ev.shiftKey && S.anchor !== null && S.view.includes(S.anchor)) {
    const a = S.view.indexOf(S.anchor);
    const b = S.view.indexOf(name);
    S.selected = new Set(S.view.slice(Math.min(a, b), Math.max(a, b) + 1));
  } else if (ev.ctrlKey || ev.metaKey) {
    if (S.selected.has(name)) S.selected.delete(name); else S.selected.add(name);
    S.anchor = name;
  } else {
    S.selected = new Set([name]);
    S.anchor = name;
  }
  markSelection();
}
function openOrDownload(e) {
  if (e.kind === 'Dir') go(fullPath(e.name));
  else { selectOnly(e.name); perform('download', download); }
}

function rowMenu(e, x, y) {
  const items = [];
  if (e.kind === 'Dir') items.push({ label: '打开', run: () => go(fullPath(e.name)) });
  items.push({ label: '下载…', run: () => perform('download', download) });
  if (S.currentPath) {
    items.push({ label: '剪切', run: () => toClipboard('cut') }, { label: '复制', run: () => toClipboard('copy') });
    if (S.selected.size === 1) items.push({ label: '重命名', run: openRename });
    items.push({ label: '删除', danger: true, run: () => perform('delete', removeSelected, BUSY_OP) });
  }
  openMenu(items, x, y);
}
function areaMenu(x, y) {
  if (!S.connected) return;
  S.selected.clear();
  markSelection();
  const items = [{ label: '刷新', run: () => perform('refresh', refresh) }];
  if (S.currentPath) {
    if (S.clipboard.paths.length) items.push({ label: '粘贴', run: () => perform('paste', paste, BUSY_OP) });
    items.push({ label: '新建文件夹', run: openMkdir },
      { label: '上传文件到此…', run: () => perform('upload', () => upload(false)) },
      { label: '上传文件夹到此…', run: () => perform('upload', () => upload(true)) });
  }
  openMenu(items, x, y);
}
