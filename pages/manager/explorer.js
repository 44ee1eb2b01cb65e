'use strict';
// The explorer's toolbar, navigation, listing and share tree.

// The toolbar's state, and every control of an action in flight off.
function updateToolbar() {
  const c = S.connected;
  const inside = c && S.currentPath !== '';
  const sel = S.selected.size;
  const allowed = {
    'tb-back': inside,
    'tb-refresh': c,
    'tb-mkdir': inside,
    'tb-upload': inside,
    'tb-upload-dir': inside,
    'tb-download': c && sel > 0,
    'tb-copy': c && sel > 0,
    'tb-cut': c && sel > 0,
    'tb-delete': c && sel > 0,
    'tb-rename': c && sel === 1,
    'tb-paste': inside && S.clipboard.paths.length > 0,
    'update-apply': !S.updateApplied,
  };
  for (const [id, ok] of Object.entries(allowed)) {
    const b = $(id);
    b.disabled = !ok || running.has(b.dataset.action);
  }
  for (const b of document.querySelectorAll('[data-action]')) {
    if (!(b.id in allowed)) b.disabled = running.has(b.dataset.action);
  }
  $('search').disabled = !c;
  $('table-area').setAttribute('aria-busy', String(S.listingBusy));
}

// ---- explorer: navigation and listing ----
function go(path) {
  if (S.opBusy || busyConnecting()) { toastError(BUSY_OP); return; }
  // Where the user was in this folder (before any search), for the way back.
  if (S.connected && !S.listingBusy && path !== S.currentPath) {
    S.folderTop.set(S.currentPath, S.query.trim() && S.searchTop !== null ? S.searchTop : $('table-area').scrollTop);
  }
  S.searchTop = null;
  // Back out to a folder above: where the user was there; anywhere else: the top.
  const up = path === '' ? S.currentPath !== '' : S.currentPath.startsWith(`${path}/`);
  S.pendingTop = up ? S.folderTop.get(path) ?? 0 : 0;
  S.navGeneration += 1;
  S.currentPath = path;
  S.entries = [];
  S.listingBusy = true;
  S.selected.clear();
  S.anchor = null;
  S.query = '';
  $('search').value = '';
  drawBreadcrumb();
  drawTable(0);
  listWithTree();
}

// Lists the folder shown, then makes sure the tree is loaded if the folder
// is still shown.
function listWithTree() {
  const path = S.currentPath;
  return listFolder().then(() => {
    if (S.connected && S.currentPath === path && !S.listingBusy) ensureTree();
  });
}

// A listing comes as columns, far less text to pass than an object per
// entry: {names, kinds (a letter per entry, "D" a folder), sizes,
// modified_ms}. The page works on one object per entry, which also holds
// what the table works out for it: its place in the name order (`rank`),
// its extension and that one's place (`ext`, `extRank`, at the first sort
// by type), its lower-cased name (at the first search) and its cells.
function listingEntries(v) {
  const column = (c) => (v && Array.isArray(v[c]) ? v[c] : []);
  const names = column('names');
  const sizes = column('sizes');
  const times = column('modified_ms');
  const kinds = v && typeof v.kinds === 'string' ? v.kinds : '';
  const out = new Array(names.length);
  for (let i = 0; i < names.length; i++) {
    out[i] = {
      name: String(names[i]), kind: kinds.charCodeAt(i) === 68 ? 'Dir' : 'File', size: Number(sizes[i]) || 0,
      modified_ms: Number(times[i]) || 0, rank: 0, ext: null, extRank: 0, lower: null, cells: null,
    };
  }
  return out;
}
const listing = (path) => host.invoke('list', { path }).then(listingEntries);

async function listFolder() {
  const gen = S.navGeneration;
  const path = S.currentPath;
  S.listingBusy = true;
  updateToolbar();
  try {
    const entries = await listing(path);
    if (gen !== S.navGeneration || path !== S.currentPath) return;
    S.listingBusy = false;
    S.listFailure = null;
    S.entries = entries;
    if (S.selected.size) {
      const names = new Set(S.entries.map((e) => e.name));
      for (const n of [...S.selected]) if (!names.has(n)) S.selected.delete(n);
    }
    // A folder just opened shows its top, or where the user left it; a
    // refresh keeps the position the user has now.
    const top = S.pendingTop ?? undefined;
    S.pendingTop = null;
    drawTable(top);
    drawTree();
  } catch (e) {
    if (gen !== S.navGeneration || path !== S.currentPath) return;
    S.listingBusy = false;
    S.pendingTop = null;
    // A folder with no rows yet says why it shows none; a refresh that
    // failed keeps the rows it had.
    if (!S.entries.length) {
      S.listFailure = { gen, path, text: String(e) };
      drawTable(0);
    }
    updateToolbar();
    toastError(e);
  }
}
function refresh() { return S.connected ? listFolder() : undefined; }

function drawBreadcrumb() {
  const bc = $('breadcrumb');
  // Disconnected there is no root view to open.
  bc.replaceChildren(el('span', {
    class: S.connected ? 'seg root' : 'seg root off', title: '共享根目录', text: '🖥', onclick: () => { if (S.connected) go(''); },
  }));
  if (!S.connected) return;
  const parts = S.currentPath ? S.currentPath.split('/') : [];
  parts.forEach((p, i) => {
    const target = parts.slice(0, i + 1).join('/');
    bc.append(el('span', { class: 'sep', text: '/' }), el('span', { class: 'seg', text: p, onclick: () => go(target) }));
  });
}

// A search shows its matches from the top; cleared, the table is back where
// the user was before it began.
function search(text) {
  const was = S.query.trim();
  S.query = text;
  const now = S.query.trim();
  if (now === was) { drawTable(); return; }
  if (!was) S.searchTop = $('table-area').scrollTop;
  if (now) { drawTable(0); return; }
  const back = S.searchTop ?? 0;
  S.searchTop = null;
  drawTable(back);
}

// ---- explorer: share tree ----
async function ensureTree() {
  if (S.treeCache.has('')) { drawTree(); return; }
  const gen = S.connectionGeneration;
  // A load for an older connection does not count: its answer is dropped.
  if (S.treeLoading === gen) return;
  const fp = S.activeFp;
  S.treeLoading = gen;
  drawTree();
  let names = [];
  try {
    const entries = S.currentPath === '' && !S.listingBusy ? S.entries : await listing('');
    names = entries.filter((e) => e.kind === 'Dir').map((e) => e.name);
    names.sort((a, b) => a.localeCompare(b));
  } catch (_) {
    names = [];
  }
  if (S.treeLoading === gen) S.treeLoading = null;
  if (gen === S.connectionGeneration && fp === S.activeFp) S.treeCache.set('', names);
  drawTree();
}

function drawTree() {
  const ul = $('tree');
  ul.replaceChildren();
  if (!S.connected) { ul.append(el('li', { class: 'hint', text: '连接后显示' })); return; }
  if (S.currentPath === '' && !S.listingBusy && !S.treeCache.has('')) {
    // The root listing is the tree: no second call for it.
    const names = S.entries.filter((e) => e.kind === 'Dir').map((e) => e.name).sort((a, b) => a.localeCompare(b));
    S.treeCache.set('', names);
  }
  const names = S.treeCache.get('');
  if (!names) { ul.append(el('li', { class: 'hint', text: '加载中…' })); return; }
  if (names.length === 0) { ul.append(el('li', { class: 'hint', text: '（无共享目录）' })); return; }
  const share = S.currentPath.split('/')[0];
  for (const n of names) {
    const li = el('li', { class: n === share && S.currentPath ? 'share active' : 'share', title: n, text: `📁 ${n}` });
    li.dataset.name = n;
    li.addEventListener('click', () => go(n));
    dropTarget(li, () => ({ node: li, path: n }));
    ul.append(li);
  }
}
