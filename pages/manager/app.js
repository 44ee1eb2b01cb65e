'use strict';
// The manager's window: the server list and connection, the diagnosis and
// update card, and the explorer of the connected server's shares with its
// task window. Every server-supplied text is set as text (textContent,
// title, value), never as markup: the page holds the whole bridge.
const $ = (id) => document.getElementById(id);
const SITE_URL = 'https://www.vantrel.example';

// ---- shared state ----
const S = {
  connected: false,
  activeFp: null,
  backendGen: null,
  devices: [],
  connectingId: null,
  attempt: 0,
  navGeneration: 0,
  connectionGeneration: 0,
  opBusy: false,
  listingBusy: false,
  currentPath: '',
  connKey: null,
  lastDiag: null,
  // explorer
  entries: [],
  view: [],
  selected: new Set(),
  anchor: null,
  sortKey: 'name',
  sortAsc: true,
  query: '',
  treeCache: new Map(),
  treeLoading: null,  // the connection generation a tree load is for
  clipboard: { mode: null, paths: [], set: new Set() },
  // the table's scroll position per folder, and before a search began
  folderTop: new Map(),
  searchTop: null,
  pendingTop: null,
  tasks: new Map(),
  taskRows: new Map(),  // task key -> the elements of its row
  openTasks: 0,  // tasks not finished
  batches: new Map(),  // running batches, by key
  batchSeq: 0,
  updateApplied: false,
  opSeq: 0,
  hideTimer: null,
  nameFixed: false,
};

function el(tag, props = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (k === 'class') e.className = v;
    else if (k === 'text') e.textContent = v;
    else if (k === 'title') e.title = v;
    else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
    else e.setAttribute(k, v);
  }
  e.append(...children);
  return e;
}

function store(key, value) {
  try { localStorage.setItem(key, value); } catch (_) { /* storage may be unavailable */ }
}
function load(key) {
  try { return localStorage.getItem(key); } catch (_) { return null; }
}

// ---- toast ----
let toastTimer = null;
function toast(text, error = false) {
  const t = $('toast');
  t.textContent = String(text);
  t.classList.toggle('error', error);
  t.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { t.hidden = true; }, 2800);
}
const toastError = (text) => toast(text, true);
const BUSY_OP = '正在执行文件操作，请稍候…';

// ---- calls in flight ----
// Every control that calls the program names its action (data-action).
// While an action runs, its controls are disabled and every other trigger
// of it (a second click, a key, a menu item) is ignored, or refused with
// `refusal` when one is given.
const running = new Set();
async function perform(action, fn, refusal) {
  if (running.has(action)) {
    if (refusal) toastError(refusal);
    return undefined;
  }
  running.add(action);
  updateToolbar();
  try {
    return await fn();
  } finally {
    running.delete(action);
    updateToolbar();
  }
}
// The click handler of a control with a data-action.
const act = (fn, refusal) => (ev) => perform(ev.currentTarget.dataset.action, fn, refusal);

// Characters that could move, hide or break the text around them in a
// message (controls, line and paragraph separators, bidirectional
// controls), written out as escapes.
const UNSEEN = /[\u0000-\u001f\u007f-\u009f\u061c\u200e\u200f\u2028\u2029\u202a-\u202e\u2066-\u2069]/g;
const ESCAPES = { '\n': '\\n', '\r': '\\r', '\t': '\\t' };
function visible(text) {
  return String(text).replace(UNSEEN, (c) => ESCAPES[c] || `\\u${c.charCodeAt(0).toString(16).toUpperCase().padStart(4, '0')}`);
}

// ---- formats ----
const pad2 = (n) => String(n).padStart(2, '0');
function formatTime(ms) {
  if (!ms) return '';
  const d = new Date(ms);
  return `${d.getFullYear()}/${pad2(d.getMonth() + 1)}/${pad2(d.getDate())} ${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
}
function formatSize(n) {
  n = Number(n) || 0;
  if (n < 1024) return `${n} B`;
  const units = ['KB', 'MB', 'GB', 'TB', 'PB'];
  let v = n / 1024;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) { v /= 1024; i += 1; }
  return `${v.toFixed(1)} ${units[i]}`;
}
function formatSpeed(bps) {
  if (!bps) return '';
  if (bps >= 1024 ** 3) return `${(bps / 1024 ** 3).toFixed(1)} GB/s`;
  if (bps >= 1024 ** 2) return `${(bps / 1024 ** 2).toFixed(1)} MB/s`;
  if (bps >= 1024) return `${Math.round(bps / 1024)} KB/s`;
  return `${Math.round(bps)} B/s`;
}
const mb = (bytes) => `${(bytes / 1048576).toFixed(1)} MB`;
function extension(name) {
  const i = name.lastIndexOf('.');
  return i > 0 ? name.slice(i + 1).toLowerCase() : '';
}
const TYPE_NAMES = (() => {
  const t = {
    'jpg jpeg': 'JPEG 图片', png: 'PNG 图片', gif: 'GIF 图片', bmp: 'BMP 图片', webp: 'WebP 图片', svg: 'SVG 图片',
    ico: '图标文件', psd: 'PSD 图像', heic: 'HEIC 图片', txt: '文本文档', md: 'Markdown 文档', 'doc docx': 'Word 文档',
    'xls xlsx': 'Excel 工作表', 'ppt pptx': 'PowerPoint 演示文稿', pdf: 'PDF 文档', csv: 'CSV 文件', rtf: 'RTF 文档',
    mp4: 'MP4 视频', mkv: 'MKV 视频', avi: 'AVI 视频', mov: 'QuickTime 视频', wmv: 'WMV 视频', flv: 'Flash 视频',
    webm: 'WebM 视频', m4v: 'M4V 视频', mp3: 'MP3 音频', wav: 'WAVE 音频', flac: 'FLAC 音频', aac: 'AAC 音频',
    ogg: 'OGG 音频', m4a: 'M4A 音频', wma: 'WMA 音频', zip: 'ZIP 压缩文件', rar: 'RAR 压缩文件', '7z': '7Z 压缩文件',
    tar: 'TAR 压缩文件', gz: 'GZ 压缩文件', bz2: 'BZ2 压缩文件', xz: 'XZ 压缩文件', zst: 'Zstandard 压缩文件',
    exe: '应用程序', msi: '安装程序', bat: '批处理文件', cmd: '命令脚本', ps1: 'PowerShell 脚本', dll: '应用程序扩展',
    iso: '光盘映像文件', img: '磁盘映像文件', torrent: '种子文件', rs: 'Rust 源代码', c: 'C 源代码',
    cpp: 'C++ 源代码', h: 'C 头文件', py: 'Python 源代码', js: 'JavaScript 文件', ts: 'TypeScript 文件',
    json: 'JSON 文件', html: 'HTML 文档', css: '样式表', xml: 'XML 文件', 'yml yaml': 'YAML 文件',
    toml: 'TOML 文件', java: 'Java 源代码', go: 'Go 源代码', sh: 'Shell 脚本', sql: 'SQL 文件', ini: '配置文件',
    apk: 'Android 应用', jar: 'Java 归档',
  };
  const m = new Map();
  for (const [keys, text] of Object.entries(t)) for (const k of keys.split(' ')) m.set(k, text);
  return m;
})();
function typeText(entry) {
  if (entry.kind === 'Dir') return '文件夹';
  const ext = extension(entry.name);
  if (!ext) return '文件';
  return TYPE_NAMES.get(ext) || `${ext.toUpperCase()} 文件`;
}
const shortFp = (fp) => (fp.length > 16 ? `${fp.slice(0, 10)}…${fp.slice(-4)}` : fp);
const lastSegment = (p) => p.slice(Math.max(p.lastIndexOf('/'), p.lastIndexOf('\\')) + 1);
const fullPath = (name, folder = S.currentPath) => (folder ? `${folder}/${name}` : name);
const parentOf = (p) => (p.includes('/') ? p.slice(0, p.lastIndexOf('/')) : '');

// A name a server gave may become one local file or folder name only when
// the local folder walk would accept it too.
const RESERVED = /^(CON|PRN|AUX|NUL|COM[1-9]|LPT[1-9])$/;
function validEntryName(name) {
  const bytes = new TextEncoder().encode(name).length;
  if (bytes < 1 || bytes > 255) return false;
  if (name === '.' || name === '..') return false;
  for (const ch of name) if (ch === '/' || ch === '\\' || ch === ':' || ch.codePointAt(0) < 32) return false;
  if (name.endsWith(' ') || name.endsWith('.')) return false;
  const dot = name.indexOf('.');
  const stem = (dot < 0 ? name : name.slice(0, dot)).replace(/[a-z]/g, (c) => c.toUpperCase());
  return !RESERVED.test(stem);
}
const badNameText = (name) => `远端返回非法条目名（拒绝写入本地）: ${JSON.stringify(name)}——已中止本次下载`;
// The chosen local folder and a name, joined the way this machine does.
function localJoin(folder, name) {
  return `${folder.replace(/[\\/]+$/, '')}${host.sep}${name}`;
}

// ---- server list ----
function isConnectedServer(d) { return S.connected && d.fingerprint === S.activeFp; }
function serverName(d) { return d.note || shortFp(d.fingerprint); }

// The entries are kept and updated in place on every redraw (the status
// poll redraws every 3 s): an entry under the pointer stays the one the
// pointer entered, so its leaving hides the card.
const serverEntries = new Map();  // server id -> its entry's elements
function serverEntry(id) {
  const more = el('button', { class: 'more', title: '更多操作（编辑 / 删除 / 断开）', text: '⋯' });
  const dot = el('span', { class: 'dot' });
  const name = el('span', { class: 'name' });
  const fp = el('span', { class: 'fp' });
  const li = el('li', { class: 'server' }, dot, name, fp, more);
  li.dataset.id = String(id);
  const entry = { li, dot, name, fp, more, d: null };
  li.addEventListener('click', (e) => {
    if (e.target === more) return;
    if (S.connectingId === entry.d.id || isConnectedServer(entry.d)) return;
    connectTo(entry.d.id);
  });
  more.addEventListener('click', (e) => { e.stopPropagation(); openServerMenu(entry.d, more); });
  li.addEventListener('mouseenter', () => showServerTip(entry.d, li));
  li.addEventListener('mouseleave', () => { $('server-tip').hidden = true; });
  return entry;
}
function drawServers() {
  const ul = $('server-list');
  $('server-empty').hidden = S.devices.length > 0;
  const ids = new Set(S.devices.map((d) => d.id));
  for (const [id, entry] of serverEntries) {
    if (ids.has(id)) continue;
    entry.li.remove();
    serverEntries.delete(id);
    $('server-tip').hidden = true;
  }
  S.devices.forEach((d, i) => {
    let entry = serverEntries.get(d.id);
    if (!entry) { entry = serverEntry(d.id); serverEntries.set(d.id, entry); }
    entry.d = d;
    const connected = isConnectedServer(d);
    const cls = connected ? 'server on' : 'server';
    if (entry.li.className !== cls) entry.li.className = cls;
    const title = connected ? '已连接——点击其他服务器可切换' : '点击连接';
    if (entry.li.title !== title) entry.li.title = title;
    const dot = connected ? 'dot lit' : 'dot';
    if (entry.dot.className !== dot) entry.dot.className = dot;
    setText(entry.name, S.connectingId === d.id ? '连接中…' : serverName(d));
    setText(entry.fp, shortFp(d.fingerprint));
    if (ul.children[i] !== entry.li) ul.insertBefore(entry.li, ul.children[i] || null);
  });
}

function showServerTip(d, li) {
  const tip = $('server-tip');
  tip.replaceChildren(el('div', { text: `名称：${d.note || '（未命名）'}` }), el('div', { text: `服务器编号：${d.fingerprint}` }));
  if (d.added_at) tip.append(el('div', { text: `添加于：${formatTime(d.added_at)}` }));
  tip.hidden = false;
  const r = li.getBoundingClientRect();
  const w = tip.offsetWidth;
  const h = tip.offsetHeight;
  let left = r.right + 8;
  if (left + w > window.innerWidth) left = Math.max(8, r.left - 8 - w);
  let top = r.top;
  if (top + h > window.innerHeight - 8) top = Math.max(8, window.innerHeight - 8 - h);
  tip.style.left = `${left}px`;
  tip.style.top = `${top}px`;
}

function busyConnecting() { return S.connectingId !== null; }

async function connectTo(id) {
  if (S.opBusy || busyConnecting()) { toastError('正在执行操作，请稍候…'); return; }
  S.navGeneration += 1;
  S.listingBusy = true;
  S.entries = [];
  S.selected.clear();
  S.attempt += 1;
  const attempt = S.attempt;
  S.connectionGeneration += 1;
  S.connectingId = id;
  drawServers();
  drawTable();
  toast('正在连接…');
  let status;
  try {
    status = await host.invoke('connect_device', { deviceId: id });
  } catch (e) {
    if (attempt !== S.attempt) return;
    S.connectingId = null;
    S.listingBusy = false;
    drawServers();
    updateToolbar();
    toastError(e);
    autoDiagnose(String(e));
    return;
  }
  if (attempt !== S.attempt) return;
  S.activeFp = status.fingerprint;
  store('last-server-fp', status.fingerprint);
  drawStatus(status);
  S.connectingId = null;
  S.listingBusy = false;
  drawServers();
  hideDiagnosis();
  const d = S.devices.find((x) => x.fingerprint === status.fingerprint);
  toast(d && d.note ? `已连接：${d.note}` : '已连接');
  go('');
}

async function cancelConnect() {
  // The connect's answer is ignored from here on, so the page stops
  // connecting whether or not the disconnect succeeds.
  S.attempt += 1;
  let status = null;
  try {
    status = await host.invoke('client_disconnect', {});
  } catch (e) {
    toastError(e);
  }
  S.connectingId = null;
  S.listingBusy = false;
  if (status) {
    drawStatus(status);
    toast('连接已取消');
  } else {
    refreshStatus();
  }
  drawServers();
  updateToolbar();
}

async function disconnect() {
  if (S.opBusy || busyConnecting()) { toastError('正在执行操作，请稍候…'); return; }
  try {
    const status = await host.invoke('client_disconnect', {});
    S.activeFp = null;
    drawStatus(status);
    drawServers();
    toast('已断开');
  } catch (e) {
    toastError(e);
  }
}

async function removeServer(d) {
  if (S.opBusy || busyConnecting()) { toastError('正在执行操作，请稍候…'); return; }
  const connected = isConnectedServer(d);
  let text = `确定删除服务器「${visible(serverName(d))}」？`;
  if (connected) text += '\n\n该服务器当前已连接，删除后将同时断开连接。';
  if (!await askConfirm(text)) return;
  try {
    if (isConnectedServer(d)) {
      try { drawStatus(await host.invoke('client_disconnect', {})); } catch (_) { /* removed anyway */ }
      S.activeFp = null;
    }
    S.devices = await host.invoke('device_remove', { id: d.id });
    drawServers();
    refreshStatus();
    toast('服务器已删除');
  } catch (e) {
    toastError(e);
  }
}

// A question of the page's own, in its own dialog: resolves true for 确定,
// false for 取消 (or Escape). A newer question answers an open one with false.
let confirming = null;
function askConfirm(text) {
  if (confirming) confirming(false);
  $('confirm-text').textContent = text;
  $('confirm-dialog').hidden = false;
  $('confirm-ok').focus();
  return new Promise((resolve) => {
    confirming = (answer) => {
      confirming = null;
      closeDialog('confirm-dialog');
      resolve(answer);
    };
  });
}

// A dialog closed takes the focus with it: keys go to the page again at
// once, not to a hidden field.
function closeDialog(id) {
  const d = $(id);
  d.hidden = true;
  if (d.contains(document.activeElement)) document.activeElement.blur();
}

// ---- floating menus ----
function openMenu(items, x, y) {
  const m = $('menu');
  m.replaceChildren();
  for (const it of items) {
    const b = el('div', { class: it.danger ? 'item danger' : 'item', text: it.label });
    b.addEventListener('click', (e) => { e.stopPropagation(); closeMenu(); it.run(); });
    m.append(b);
  }
  m.hidden = false;
  const w = m.offsetWidth;
  const h = m.offsetHeight;
  m.style.left = `${Math.max(8, Math.min(x, window.innerWidth - w - 8))}px`;
  m.style.top = `${Math.max(8, Math.min(y, window.innerHeight - h - 8))}px`;
}
function closeMenu() { $('menu').hidden = true; }

function openServerMenu(d, button) {
  const items = [];
  if (S.connectingId === d.id) items.push({ label: '取消连接', run: () => perform('cancel-connect', cancelConnect) });
  if (isConnectedServer(d)) items.push({ label: '断开连接', run: () => perform('disconnect', disconnect) });
  items.push({ label: '编辑…', run: () => openServerDialog(d) });
  items.push({ label: '删除', danger: true, run: () => perform('remove-server', () => removeServer(d)) });
  const m = $('menu');
  openMenu(items, 0, 0);
  const r = button.getBoundingClientRect();
  m.style.left = `${Math.min(r.left, window.innerWidth - 180)}px`;
  m.style.top = `${Math.min(r.bottom + 4, window.innerHeight - 130)}px`;
}

// ---- server dialog ----
let editing = null;
function openServerDialog(d = null) {
  editing = d;
  $('server-dialog-title').textContent = d ? '编辑备注' : '添加服务器';
  $('server-fp').value = d ? d.fingerprint : '';
  $('server-fp').readOnly = Boolean(d);
  $('server-note').value = d ? d.note : '';
  $('server-dialog').hidden = false;
  (d ? $('server-note') : $('server-fp')).focus();
}
async function saveServer() {
  try {
    if (editing) {
      S.devices = await host.invoke('device_update_note', { id: editing.id, note: $('server-note').value });
      toast('备注已更新');
      closeDialog('server-dialog');
      drawServers();
      drawStatusTexts();
      return;
    }
    const before = new Set(S.devices.map((x) => x.fingerprint));
    S.devices = await host.invoke('device_add', { fingerprint: $('server-fp').value, note: $('server-note').value });
    toast('服务器已添加');
    closeDialog('server-dialog');
    drawServers();
    const added = S.devices.find((x) => !before.has(x.fingerprint));
    if (added) connectTo(added.id);
  } catch (e) {
    toastError(e);
  }
}

// ---- connection status ----
function drawStatusTexts() {
  const badge = $('conn-badge');
  const text = S.connected ? '已连接' : S.lastStatusFp ? '已断开' : '未连接';
  badge.textContent = text;
  badge.classList.toggle('on', S.connected);
  $('conn-state').textContent = text;
  const d = S.connected ? S.devices.find((x) => x.fingerprint === S.activeFp) : null;
  $('conn-server').textContent = S.connected ? (d ? d.note || d.fingerprint : S.activeFp || '—') : '—';
}

function drawStatus(status) {
  S.connected = Boolean(status.connected);
  S.backendGen = status.generation;
  S.lastStatusFp = status.fingerprint || '';
  const key = `${S.connected && S.activeFp ? S.activeFp : ''}|${S.connected}|${S.backendGen}`;
  let relist = false;
  if (key !== S.connKey) {
    S.connKey = key;
    S.navGeneration += 1;
    S.connectionGeneration += 1;
    S.entries = [];
    S.selected.clear();
    S.anchor = null;
    setClipboard(null, []);
    S.treeCache.clear();
    S.folderTop.clear();
    S.searchTop = null;
    S.pendingTop = null;
    // A listing under the old key is dropped when it answers: it no longer counts.
    if (!busyConnecting()) S.listingBusy = false;
    drawTable();
    // Still connected, on a new connection: the folder shown is listed
    // again and the tree loaded for it (a connect lists by itself).
    relist = S.connected && !busyConnecting();
  }
  drawStatusTexts();
  drawServers();
  if (!S.connected) {
    S.currentPath = '';
    S.entries = [];
    drawBreadcrumb();
    drawTable();
    drawTree();
  }
  updateToolbar();
  if (relist) {
    drawTree();
    listWithTree();
  }
}

async function refreshStatus() {
  try { drawStatus(await host.invoke('connection_status', {})); } catch (_) { /* the next poll tries again */ }
}

// ---- diagnosis ----
const DIAG_TEXTS = {
  firewall_query_failed: '本机防火墙策略读取失败（诊断不完整）',
  local_rules_denied_by_policy: '组织策略禁止本地防火墙规则，本机规则可能不生效',
  block_rule_for_program: '存在阻止本程序的防火墙规则',
  no_inbound_allow_rule_for_program: '未发现允许本程序入站的防火墙规则（默认入站可能是拦截）',
};
// A connect that succeeds ends what the box said: it hides, and the next
// failure is diagnosed afresh even when its text is the same.
let diagSeq = 0;
function hideDiagnosis() {
  diagSeq += 1;
  S.lastDiag = null;
  $('diag-box').hidden = true;
}
async function autoDiagnose(failure) {
  if (failure === S.lastDiag) return;
  S.lastDiag = failure;
  const seq = diagSeq;
  const box = $('diag-box');
  let report;
  try {
    report = await host.invoke('firewall_diagnostic', {});
  } catch (e) {
    if (seq !== diagSeq) return;
    box.textContent = `自动只读诊断未完成：${e}`;
    box.hidden = false;
    return;
  }
  let metrics = null;
  try { metrics = JSON.parse(await host.invoke('connection_metrics', {})); } catch (_) { metrics = null; }
  if (seq !== diagSeq) return;
  const keys = report && Array.isArray(report.actionable) ? report.actionable : [];
  const summary = keys.length === 0 ? '本机防火墙未发现明显拦截项（仍不代表网络可达）'
    : `可能的拦截项：${keys.map((k) => DIAG_TEXTS[k] || String(k)).join('；')}`;
  box.textContent = [
    `本次连接失败：${failure}`,
    `自动只读诊断（不改规则 / 不提权 / 不导出）：${summary}`,
    '规则存在不证明 UDP 可达；组织策略覆盖、IPv6 路由器、云安全组仍未知。',
    JSON.stringify({ 连接指标: metrics, 本机防火墙: report }, null, 2),
  ].join('\n');
  box.hidden = false;
}

// ---- updates ----
function showUpdateCard(notes) {
  $('update-version').textContent = `新版本 v${notes.version}`;
  $('update-notes').textContent = notes.notes == null ? '' : String(notes.notes);
  $('update-progress').hidden = true;
  $('update-apply').textContent = '立即更新';
  S.updateApplied = false;
  updateToolbar();
  $('update-card').hidden = false;
}
async function checkUpdate(silent) {
  try {
    const notes = await host.invoke('check_update', {});
    if (notes == null) { if (!silent) toast('已是最新版本'); return; }
    showUpdateCard(notes);
    toast(`发现新版本 v${notes.version}`);
  } catch (e) {
    if (!silent) toastError(`检查更新失败：${e}`);
  }
}
async function applyUpdate() {
  $('update-progress').hidden = false;
  $('update-bar').style.width = '0%';
  $('update-text').textContent = '正在下载…';
  try {
    await host.invoke('apply_update', {});
    // Installed: the program restarts; the button stays off.
    S.updateApplied = true;
  } catch (e) {
    toastError(`更新失败：${e}`);
  }
}
function updateProgress(p) {
  const downloaded = Number(p.downloaded) || 0;
  // A total of 0 says as little as none: the size is not known.
  if (p.total) {
    const pct = Math.min(100, Math.floor((downloaded * 100) / p.total));
    $('update-bar').style.width = `${pct}%`;
    $('update-text').textContent = `${pct}%（${mb(downloaded)} / ${mb(p.total)}）`;
  } else {
    $('update-text').textContent = `已下载 ${mb(downloaded)}`;
  }
}

// ---- explorer: toolbar ----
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
  const area = $('table-area');
  const scroll = area.scrollTop;
  S.listingBusy = true;
  updateToolbar();
  try {
    const entries = await listing(path);
    if (gen !== S.navGeneration || path !== S.currentPath) return;
    S.listingBusy = false;
    S.entries = entries;
    if (S.selected.size) {
      const names = new Set(S.entries.map((e) => e.name));
      for (const n of [...S.selected]) if (!names.has(n)) S.selected.delete(n);
    }
    // A folder just opened shows its top, or where the user left it; a
    // refresh keeps the position.
    const top = S.pendingTop ?? scroll;
    S.pendingTop = null;
    drawTable(top);
    drawTree();
  } catch (e) {
    if (gen !== S.navGeneration || path !== S.currentPath) return;
    S.listingBusy = false;
    S.pendingTop = null;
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

// ---- explorer: table ----
// The page's locale-aware text comparison, made once: far quicker than
// localeCompare for every pair of a large folder.
const collate = new Intl.Collator().compare;
function compareEntries(a, b) {
  let c = 0;
  switch (S.sortKey) {
    case 'mtime': c = (a.modified_ms || 0) - (b.modified_ms || 0); break;
    case 'size': c = (a.size || 0) - (b.size || 0); break;
    case 'type': c = collate(extension(a.name), extension(b.name)); break;
    default: c = collate(a.name, b.name);
  }
  if (c === 0) c = collate(a.name, b.name);
  return S.sortAsc ? c : -c;
}

// Sorting a big folder with the collator costs a collator call per
// comparison, most of the time of opening it. Instead the names are put in
// the collator's order once per listing, and every sort compares numbers:
// each item's place in that order (`rank`) and its extension's (`extRank`).
// The name order comes from the characters' ranks in the collator's order
// at base strength: the names are sorted by those ranks, a few characters
// at a time packed into one number (a native numeric sort), and names
// whose ranks are all equal are ordered by the collator. The order is then
// checked pair by pair with the collator wherever a name holds a character
// the ranks may misjudge (contractions, expansions, ignorable characters):
// where they did, the names are sorted with the collator after all. The
// result is always the collator's order.
const collateBase = new Intl.Collator(undefined, { sensitivity: 'base' }).compare;
// Characters whose ranks always judge as the collator does: printable ASCII
// and the CJK ideographs, each one collation element in the root order and
// in the tailorings of these languages (the others may contract ASCII
// letters).
const SIMPLE_LANGUAGES = new Set(['en', 'zh', 'ja', 'ko', 'de', 'fr', 'it', 'pt', 'nl', 'ru', 'und']);
const simpleLocale = SIMPLE_LANGUAGES.has(new Intl.Collator().resolvedOptions().locale.split('-')[0]);
const simpleChar = (c) => simpleLocale && ((c >= 0x20 && c <= 0x7e) || (c >= 0x4e00 && c <= 0x9fff));
function collatorOrder(names) {
  return names.map((n, i) => i).sort((a, b) => collate(names[a], names[b]));
}
const INDEX_SPAN = 2 ** 20;  // the index in the low bits of a packed number
function keyedOrder(names) {
  const n = names.length;
  if (n >= INDEX_SPAN) return null;
  const seen = new Uint8Array(65536);
  const chars = [];
  const simple = new Uint8Array(n);
  for (let j = 0; j < n; j++) {
    const name = names[j];
    let plain = 1;
    for (let i = 0; i < name.length; i++) {
      const c = name.charCodeAt(i);
      // Characters beyond one code unit are left to the collator.
      if (c >= 0xd800 && c <= 0xdfff) return null;
      if (!seen[c]) { seen[c] = 1; chars.push(String.fromCharCode(c)); }
      if (plain && !simpleChar(c)) plain = 0;
    }
    simple[j] = plain;
  }
  chars.sort(collateBase);
  const table = new Uint16Array(65536);
  let rank = 1;
  for (let i = 0; i < chars.length; i++) {
    if (i > 0 && collateBase(chars[i - 1], chars[i]) !== 0) rank += 1;
    table[chars[i].charCodeAt(0)] = rank;
  }
  // Ranks from 1; 0 stands for the end of a name, which sorts first.
  const base = rank + 1;
  const per = Math.max(1, Math.floor(32 / Math.log2(base)));
  const order = new Int32Array(n);
  for (let i = 0; i < n; i++) order[i] = i;
  const pending = [[0, n, 0]];
  while (pending.length) {
    const [from, to, depth] = pending.pop();
    const packed = new Float64Array(to - from);
    for (let j = from; j < to; j++) {
      const i = order[j];
      const name = names[i];
      let v = 0;
      for (let p = depth; p < depth + per; p++) v = v * base + (p < name.length ? table[name.charCodeAt(p)] : 0);
      packed[j - from] = v * INDEX_SPAN + i;
    }
    packed.sort();
    let run = from;
    let runValue = -1;
    let runEnded = true;
    for (let j = from; j <= to; j++) {
      let value = -2;
      if (j < to) {
        const i = packed[j - from] % INDEX_SPAN;
        value = (packed[j - from] - i) / INDEX_SPAN;
        order[j] = i;
      }
      if (value !== runValue) {
        if (j - run > 1) {
          if (!runEnded) pending.push([run, j, depth + per]);
          else {
            // Equal at base strength: the collator orders them.
            const same = Array.from(order.subarray(run, j)).sort((a, b) => collate(names[a], names[b]));
            order.set(same, run);
          }
        }
        run = j;
        runValue = value;
        runEnded = true;
      }
      if (j < to && names[order[j]].length > depth + per) runEnded = false;
    }
  }
  for (let j = 1; j < n; j++) {
    const a = order[j - 1];
    const b = order[j];
    if ((!simple[a] || !simple[b]) && collate(names[a], names[b]) > 0) return null;
  }
  return order;
}
function rankItems(items) {
  const names = items.map((x) => x.name);
  const order = (items.length > 200 && keyedOrder(names)) || collatorOrder(names);
  order.forEach((i, r) => { items[i].rank = r; });
}
// The extensions' ranks, at the first sort by type of a listing.
function rankExtensions(items) {
  for (const x of items) x.ext = extension(x.name);
  const exts = [...new Set(items.map((x) => x.ext))].sort(collate);
  const extRank = new Map();
  let r = 0;
  exts.forEach((x, i) => {
    if (i > 0 && collate(exts[i - 1], x) !== 0) r += 1;
    extRank.set(x, r);
  });
  for (const x of items) x.extRank = extRank.get(x.ext);
}
// The comparison of compareEntries over the ranks: equal names compare
// equal, so the tie-break by name is the rank.
function compareRanked(a, b) {
  let c = 0;
  switch (S.sortKey) {
    case 'mtime': c = a.modified_ms - b.modified_ms; break;
    case 'size': c = a.size - b.size; break;
    case 'type': c = a.extRank - b.extRank; break;
    default: break;
  }
  if (c === 0) c = a.rank - b.rank;
  return S.sortAsc ? c : -c;
}
// The listing in display order, with what each row shows, worked out once
// per listing and sort order: a search only filters it.
let sorted = null;
function sortedEntries() {
  if (sorted && sorted.entries === S.entries && sorted.key === S.sortKey && sorted.asc === S.sortAsc) return sorted;
  const same = sorted && sorted.entries === S.entries;
  const items = S.entries;
  if (!same) rankItems(items);
  const typed = (same && sorted.typed) || S.sortKey === 'type';
  if (typed && !(same && sorted.typed)) rankExtensions(items);
  const dirs = [];
  const files = [];
  if (S.sortKey === 'name') {
    // The name order itself: no sort at all.
    const byRank = new Array(items.length);
    for (const x of items) byRank[x.rank] = x;
    for (const x of byRank) (x.kind === 'Dir' ? dirs : files).push(x);
    if (!S.sortAsc) { dirs.reverse(); files.reverse(); }
  } else {
    for (const x of items) (x.kind === 'Dir' ? dirs : files).push(x);
    dirs.sort(compareRanked);
    files.sort(compareRanked);
  }
  sorted = {
    entries: S.entries, key: S.sortKey, asc: S.sortAsc, typed, list: dirs.concat(files), byName: same ? sorted.byName : null,
  };
  return sorted;
}
// The listed entry of each name, made when a row first reacts rather than
// with every listing.
function entryNamed(name) {
  const s = sortedEntries();
  if (!s.byName) s.byName = new Map(S.entries.map((e) => [e.name, e]));
  return s.byName.get(name);
}
function viewEntries() {
  const q = S.query.trim().toLowerCase();
  const { list } = sortedEntries();
  // Lower-cased at the first search, not for every listing.
  return q ? list.filter((x) => (x.lower ??= x.name.toLowerCase()).includes(q)) : list;
}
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
    e.cells = [e.kind === 'Dir' ? '📁' : '📄', e.name, formatTime(e.modified_ms), typeText(e),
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
  empty.textContent = S.query.trim() ? '没有与搜索匹配的项' : '（空文件夹）';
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
    tr.children[1].title = name;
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

// ---- explorer: operations ----
const ROOT_CREATE = '根目录是共享文件夹列表——请先进入一个共享文件夹';
const ROOT_EDIT = '请先进入共享文件夹内操作';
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
// shows how many are done and left. Resolves with the counts.
async function runBatch(kind, items, step) {
  const batch = items.length > 1 ? openBatch(kind, items.length) : null;
  if (batch) batch.queued = items.length;
  let ok = 0;
  let fail = 0;
  for (const item of items) {
    if (batch) batch.queued -= 1;
    const err = await step(item, batch);
    if (err === null) ok += 1; else fail += 1;
    if (batch) batchStep(batch, err === null);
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
  const { ok, fail } = await runBatch(cut ? 'move' : 'copy', clip.paths, async (src, batch) => {
    if (cut && parentOf(src) === target) { remaining.push(src); return 'skipped'; }
    const name = lastSegment(src);
    const err = await runOp(cut ? 'move' : 'copy', name, cut ? 'move_entry' : 'copy_entry', { from: src, to: `${target}/${name}` }, batch);
    if (err !== null) { remaining.push(src); toastError(`${name}：${err}`); }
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
  const { ok, fail } = await runBatch(copy ? 'copy' : 'move', usable, async (src, batch) => {
    const name = lastSegment(src);
    const err = await runOp(copy ? 'copy' : 'move', name, copy ? 'copy_entry' : 'move_entry', { from: src, to: `${target}/${name}` }, batch);
    if (err !== null) toastError(`${name}：${err}`);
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
  const { ok, fail } = await runBatch('delete', items,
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

// ---- transfers ----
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

// ---- task window ----
const TASK_ICONS = { download: '⬇', upload: '⬆', copy: '⧉', move: '✥', delete: '🗑' };
function setTaskNote(text) {
  $('task-note').textContent = text;
  $('task-note').hidden = !text;
}
function taskAdded() {
  clearTimeout(S.hideTimer);
  S.hideTimer = null;
  $('task-window').hidden = false;
  drawTaskTitle();
}
function taskFinished() {
  drawTaskTitle();
  if (S.openTasks > 0 || S.batches.size > 0) return;
  clearTimeout(S.hideTimer);
  S.hideTimer = setTimeout(() => {
    S.hideTimer = null;
    for (const key of [...S.tasks.keys()]) dropTask(key);
    setTaskNote('');
    $('task-window').hidden = true;
    drawTaskTitle();
  }, 3000);
}
// Every change of a task goes through here: it keeps the count of
// unfinished tasks and redraws that task's row alone, so an event costs the
// same however many tasks the window holds.
function setTask(key, t) {
  const prev = S.tasks.get(key);
  if (prev && !prev.finished) S.openTasks -= 1;
  if (!t.finished) S.openTasks += 1;
  S.tasks.set(key, t);
  drawTask(key);
}
function dropTask(key) {
  const t = S.tasks.get(key);
  if (t && !t.finished) S.openTasks -= 1;
  S.tasks.delete(key);
  const r = S.taskRows.get(key);
  if (r) { removeTaskRow(r.li); S.taskRows.delete(key); }
}
// The rows sit in groups of at most TASK_GROUP: on its way to a changed row
// WebKit's style update looks at every child of each element it passes, so
// that a change costs what the groups and one group hold, not what all rows
// hold.
const TASK_GROUP = 64;
function addTaskRow(li, atTop) {
  const list = $('task-list');
  let group = atTop ? list.firstElementChild : list.lastElementChild;
  if (!group || group.childElementCount >= TASK_GROUP) {
    group = el('div', { class: 'task-group' });
    if (atTop) list.prepend(group); else list.append(group);
  }
  if (atTop) group.prepend(li); else group.append(li);
}
function removeTaskRow(li) {
  const group = li.parentNode;
  li.remove();
  if (group && group.classList.contains('task-group') && !group.firstElementChild) group.remove();
}
function drawTaskTitle() {
  let open = S.openTasks;
  for (const b of S.batches.values()) open += b.queued + b.active;
  setText($('task-title'), S.tasks.size === 0 && S.batches.size === 0 ? '正在传输' : open ? `正在处理（${open} 项）` : '处理完成');
}
function taskPercent(t) {
  // A failed or cancelled transfer keeps its bar where it stopped.
  if (t.total > 0) return Math.min(100, Math.round((t.done * 100) / t.total));
  return t.finished && !t.error ? 100 : 0;
}
function taskState(t) {
  if (t.finished && t.cancelled) return '已取消';
  if (t.error) return `失败：${t.error}`;
  if (t.finished) return '完成';
  if (t.op) return '正在处理…';
  const sizes = `${formatSize(t.done)} / ${formatSize(t.total)}`;
  return t.file_total > 0 ? `${sizes}（第 ${t.file_idx} 个，共 ${t.file_total} 个文件）` : sizes;
}
function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}
// A task's row, made once: later events change its texts and bar in
// place, so that its 取消 stays the same button under the pointer.
function taskRow(key) {
  const icon = el('span', { class: 'task-icon' });
  const name = el('span', { class: 'task-name' });
  const state = el('span', { class: 'task-state' });
  const head = el('div', { class: 'task-line' }, icon, name, state);
  const fill = el('div', { class: 'fill' });
  const bar = el('div', { class: 'bar' }, fill);
  const li = el('li', { class: 'task' }, head, bar);
  li.dataset.key = key;
  return { li, head, icon, name, state, bar, fill, cancel: null, pct: null };
}
function drawTask(key) {
  const t = S.tasks.get(key);
  let r = S.taskRows.get(key);
  if (!r) {
    r = taskRow(key);
    S.taskRows.set(key, r);
    addTaskRow(r.li, false);
  }
  setText(r.icon, TASK_ICONS[t.kind] || '⋯');
  setText(r.name, t.name);
  if (r.name.title !== t.name) r.name.title = t.name;
  const stateClass = t.error && !t.cancelled ? 'task-state failed' : 'task-state';
  if (r.state.className !== stateClass) r.state.className = stateClass;
  const state = taskState(t);
  setText(r.state, state);
  // The line shows as much as fits; a failure's whole text on hover.
  const hover = t.error ? state : '';
  if (r.state.title !== hover) r.state.title = hover;
  const live = !t.op && !t.finished;
  if (live && !r.cancel) {
    r.cancel = el('button', { class: 'task-cancel', text: '取消', onclick: act(() => cancelTransfer(S.tasks.get(key))) });
    r.cancel.dataset.action = `cancel-${key}`;
    r.cancel.disabled = running.has(r.cancel.dataset.action);
    r.head.append(r.cancel);
  } else if (!live && r.cancel) {
    r.cancel.remove();
    r.cancel = null;
  }
  const barClass = t.op && !t.finished ? 'bar busy' : 'bar';
  if (r.bar.className !== barClass) r.bar.className = barClass;
  const width = t.op ? '' : `${taskPercent(t)}%`;
  if (r.fill.style.width !== width) r.fill.style.width = width;
  if (live) {
    if (!r.pct) {
      r.pct = el('div', { class: 'task-pct' });
      r.li.append(r.pct);
      r.li.classList.add('with-pct');
    }
    const speed = formatSpeed(t.speed);
    setText(r.pct, `${taskPercent(t)}%${speed ? ` · ${speed}` : ''}`);
  } else if (r.pct) {
    r.pct.remove();
    r.pct = null;
    r.li.classList.remove('with-pct');
  }
}

// ---- batches ----
// A batch of many items (a delete, paste or move of a selection, a download
// of many entries) has one summary row at the top of the task window: how
// many are done and left, and for downloads how many still wait their turn.
const BATCH_VERBS = { delete: '删除', copy: '复制', move: '移动', download: '下载' };
function openBatch(kind, total) {
  const key = `b-${++S.batchSeq}`;
  const r = taskRow(key);
  r.li.classList.add('batch');
  r.bar.className = 'bar';
  setText(r.icon, TASK_ICONS[kind] || '⋯');
  setText(r.name, `${BATCH_VERBS[kind] || ''} ${total} 项`);
  // The item under way, below the bar.
  const current = el('div', { class: 'task-pct' });
  r.li.append(current);
  r.li.classList.add('with-pct');
  const b = { key, kind, total, done: 0, failed: 0, queued: 0, active: 0, cancelled: false, r, current };
  S.batches.set(key, b);
  addTaskRow(r.li, true);
  clearTimeout(S.hideTimer);
  S.hideTimer = null;
  $('task-window').hidden = false;
  drawBatch(b);
  return b;
}
function drawBatch(b) {
  const left = b.total - b.done - b.failed;
  let text = `已完成 ${b.done} 项，剩余 ${left} 项`;
  if (b.failed) text += `，失败 ${b.failed} 项`;
  if (b.queued) text += `（${b.queued} 项排队中）`;
  setText(b.r.state, b.cancelled ? `${text}——已取消其余` : text);
  const width = `${Math.round(((b.done + b.failed) * 100) / b.total)}%`;
  if (b.r.fill.style.width !== width) b.r.fill.style.width = width;
  drawTaskTitle();
}
function batchStep(b, ok) {
  if (ok) b.done += 1; else b.failed += 1;
  drawBatch(b);
}
// The batch's row stays, finished, until the window empties.
function closeBatch(b) {
  if (!S.batches.has(b.key)) return;
  S.batches.delete(b.key);
  if (b.r.cancel) { b.r.cancel.remove(); b.r.cancel = null; }
  b.current.remove();
  b.r.li.classList.remove('with-pct');
  drawBatch(b);
  const key = b.key;
  // Cleared with the tasks when the window empties.
  S.tasks.set(key, { kind: b.kind, name: b.r.name.textContent, op: true, finished: true, error: null, batch: true });
  S.taskRows.set(key, b.r);
  taskFinished();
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

// ---- column widths ----
const COLS = { 'col-mtime': 150, 'col-type': 110, 'col-size': 90 };
const widths = { ...COLS };
let nameWidth = 80;
// The table is exactly as wide as its columns: a wide name never widens
// it, and columns wider than the area scroll.
function sizeTable() {
  const rest = Object.values(widths).reduce((a, b) => a + b, 0);
  $('file-table').style.width = `${44 + nameWidth + rest}px`;
}
function fitName() {
  if (S.nameFixed) return;
  const area = $('table-area');
  const rest = Object.values(widths).reduce((a, b) => a + b, 0);
  nameWidth = Math.max(80, area.clientWidth - 44 - rest);
  $('col-name').style.width = `${nameWidth}px`;
  sizeTable();
}
function applyWidths() {
  try {
    const saved = JSON.parse(load('col-widths') || '{}');
    if (saved && typeof saved === 'object') {
      for (const id of Object.keys(COLS)) {
        const w = parseFloat(saved[id]);
        if (Number.isFinite(w) && w >= 36) widths[id] = w;
      }
    }
  } catch (_) { /* damaged: the defaults stay */ }
  for (const [id, w] of Object.entries(widths)) $(id).style.width = `${w}px`;
  fitName();
}
let suppressSortClick = false;
function setupHeaders() {
  for (const th of document.querySelectorAll('#file-table th[data-key]')) {
    const col = th.dataset.col;
    th.addEventListener('mousemove', (ev) => {
      const r = th.getBoundingClientRect();
      th.style.cursor = ev.clientX >= r.right - 6 ? 'col-resize' : 'pointer';
    });
    th.addEventListener('mousedown', (ev) => {
      const r = th.getBoundingClientRect();
      if (ev.clientX < r.right - 6) return;
      ev.preventDefault();
      const startX = ev.clientX;
      const startW = $(col).getBoundingClientRect().width || r.width;
      let moved = 0;
      const onMove = (m) => {
        moved = Math.max(moved, Math.abs(m.clientX - startX));
        const w = Math.max(36, startW + m.clientX - startX);
        $(col).style.width = `${w}px`;
        if (col === 'col-name') {
          S.nameFixed = true;
          nameWidth = w;
          sizeTable();
        } else {
          widths[col] = w;
          fitName();
          sizeTable();
        }
      };
      const onUp = () => {
        window.removeEventListener('mousemove', onMove);
        window.removeEventListener('mouseup', onUp);
        if (moved > 2) {
          // The click this mouse-up makes on the header is not a sort; a
          // mouse-up elsewhere makes none, and the next click sorts.
          suppressSortClick = true;
          setTimeout(() => { suppressSortClick = false; }, 0);
          const out = {};
          for (const id of Object.keys(COLS)) out[id] = `${widths[id]}px`;
          store('col-widths', JSON.stringify(out));
        }
      };
      window.addEventListener('mousemove', onMove);
      window.addEventListener('mouseup', onUp);
    });
    th.addEventListener('click', () => {
      if (suppressSortClick) { suppressSortClick = false; return; }
      const key = th.dataset.key;
      if (key === S.sortKey) S.sortAsc = !S.sortAsc; else { S.sortKey = key; S.sortAsc = true; }
      store('sort-key', S.sortKey);
      store('sort-asc', S.sortAsc ? '1' : '0');
      drawTable(0);
    });
  }
}

// ---- keys ----
// The dialogs: each with its confirming and its cancelling button.
const DIALOGS = [['server-dialog', 'server-save', 'server-cancel'], ['mkdir-dialog', 'mkdir-ok', 'mkdir-cancel'],
  ['rename-dialog', 'rename-ok', 'rename-cancel'], ['confirm-dialog', 'confirm-ok', 'confirm-cancel']];
// Enter confirms and Escape cancels an open dialog, as its buttons do
// (Enter on one of its buttons is that button's; Enter that ends an input
// method's composition is the composition's).
function dialogKey(ev, [, ok, cancel]) {
  if (ev.key === 'Escape') {
    ev.preventDefault();
    $(cancel).click();
  } else if (ev.key === 'Enter' && !ev.isComposing && ev.target.tagName !== 'BUTTON') {
    ev.preventDefault();
    $(ok).click();
  }
}
function onKey(ev) {
  const dialog = DIALOGS.find(([id]) => !$(id).hidden);
  if (dialog) { dialogKey(ev, dialog); return; }
  const t = ev.target;
  const inField = t && (t.tagName === 'INPUT' || t.tagName === 'TEXTAREA' || t.isContentEditable);
  if (!S.connected || inField) return;
  // Enter and Space on a focused button or link are that control's own.
  if ((ev.key === 'Enter' || ev.key === ' ') && t && (t.tagName === 'BUTTON' || t.tagName === 'A')) return;
  const ctrl = ev.ctrlKey || ev.metaKey;
  const k = ev.key;
  if (tableKeys && !ctrl && !ev.altKey && scrollTable(k)) { ev.preventDefault(); return; }
  if (ctrl && (k === 'c' || k === 'C')) { ev.preventDefault(); if (S.selected.size) toClipboard('copy'); return; }
  if (ctrl && (k === 'x' || k === 'X')) { ev.preventDefault(); if (S.selected.size) toClipboard('cut'); return; }
  if (ctrl && (k === 'v' || k === 'V')) {
    ev.preventDefault();
    if (S.clipboard.paths.length) perform('paste', paste, BUSY_OP);
    return;
  }
  if (ctrl && (k === 'a' || k === 'A')) {
    ev.preventDefault();
    if (S.view.length) { S.selected = new Set(S.view); markSelection(); }
    return;
  }
  if (k === 'F2') { ev.preventDefault(); if (S.selected.size === 1) openRename(); } else if (k === 'F5') {
    ev.preventDefault();
    perform('refresh', refresh);
  } else if (k === 'Delete') {
    if (S.selected.size) perform('delete', removeSelected, BUSY_OP);
  } else if (k === 'Backspace') {
    if (S.currentPath) { ev.preventDefault(); go(parentOf(S.currentPath)); }
  } else if (k === 'Enter') {
    if (S.selected.size === 1) {
      const e = S.entries.find((x) => S.selected.has(x.name));
      if (e) openOrDownload(e);
    }
  } else if (k === 'Escape' && S.clipboard.mode === 'cut') {
    setClipboard(null, []);
    toast('已取消剪切');
    drawTable();
  }
}

// Home, End, PageUp and PageDown move the table at once. The engine's own
// scrolling animates, and WebKitGTK ends its animation at the first redraw
// of the rows under way, well before the end.
let tableKeys = false;  // the table was the last thing clicked
function scrollTable(k) {
  const area = $('table-area');
  const head = $('file-table').tHead.offsetHeight;
  const page = Math.max(rowsShown.height, area.clientHeight - head - rowsShown.height);
  if (k === 'Home') area.scrollTop = 0;
  else if (k === 'End') area.scrollTop = area.scrollHeight;
  else if (k === 'PageDown') area.scrollTop += page;
  else if (k === 'PageUp') area.scrollTop -= page;
  else return false;
  return true;
}

// ---- wiring ----
function wire() {
  document.addEventListener('contextmenu', (e) => e.preventDefault(), true);
  document.addEventListener('click', () => closeMenu());
  document.addEventListener('contextmenu', () => closeMenu());
  const link = $('site-link');
  link.textContent = new URL(SITE_URL).host;
  link.title = `打开官方网站 ${SITE_URL}`;
  link.addEventListener('click', (e) => {
    e.preventDefault();
    perform('website', () => host.invoke('open_website', {}).catch(() => {}));
  });
  $('btn-check-update').addEventListener('click', act(() => checkUpdate(false)));
  $('btn-add-server').addEventListener('click', () => openServerDialog(null));
  $('server-cancel').addEventListener('click', () => { closeDialog('server-dialog'); });
  $('server-save').addEventListener('click', act(saveServer));
  $('mkdir-cancel').addEventListener('click', () => { closeDialog('mkdir-dialog'); });
  $('mkdir-ok').addEventListener('click', act(createFolder));
  $('rename-cancel').addEventListener('click', () => { closeDialog('rename-dialog'); });
  $('rename-ok').addEventListener('click', act(doRename));
  $('confirm-ok').addEventListener('click', () => { if (confirming) confirming(true); });
  $('confirm-cancel').addEventListener('click', () => { if (confirming) confirming(false); });
  $('update-close').addEventListener('click', () => { $('update-card').hidden = true; });
  $('update-apply').addEventListener('click', act(applyUpdate));
  $('task-close').addEventListener('click', () => { $('task-window').hidden = true; });
  $('task-collapse').addEventListener('click', () => {
    const list = $('task-list');
    list.hidden = !list.hidden;
    $('task-window').classList.toggle('collapsed', list.hidden);
    $('task-collapse').textContent = list.hidden ? '▸' : '▾';
  });
  $('tb-back').addEventListener('click', () => go(parentOf(S.currentPath)));
  $('tb-refresh').addEventListener('click', act(refresh));
  $('tb-mkdir').addEventListener('click', openMkdir);
  $('tb-upload').addEventListener('click', act(() => upload(false)));
  $('tb-upload-dir').addEventListener('click', act(() => upload(true)));
  $('tb-download').addEventListener('click', act(download));
  $('tb-copy').addEventListener('click', () => toClipboard('copy'));
  $('tb-cut').addEventListener('click', () => toClipboard('cut'));
  $('tb-paste').addEventListener('click', act(paste, BUSY_OP));
  $('tb-rename').addEventListener('click', openRename);
  $('tb-delete').addEventListener('click', act(removeSelected, BUSY_OP));
  $('search').addEventListener('input', () => search($('search').value));
  $('search').addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && $('search').value) {
      e.stopPropagation();
      $('search').value = '';
      search('');
    }
  });
  $('table-area').addEventListener('contextmenu', (e) => {
    if (e.target.closest('tr[data-name]')) return;
    e.stopPropagation();
    closeMenu();
    areaMenu(e.clientX, e.clientY);
  });
  document.addEventListener('keydown', onKey);
  document.addEventListener('mousedown', (e) => { tableKeys = $('table-area').contains(e.target); }, true);
  // The card belongs to the entry under the pointer, and to nothing else.
  document.addEventListener('mousemove', (e) => {
    const tip = $('server-tip');
    if (!tip.hidden && !(e.target.closest && e.target.closest('#server-list li'))) tip.hidden = true;
  }, { passive: true });
  // A taller window shows rows where it grew at once.
  window.addEventListener('resize', () => { fitName(); drawRows(false); });
  setupHeaders();
  setupRows();
  host.listen('update-available', showUpdateCard);
  host.listen('update-progress', updateProgress);
  host.listen('update-installed', () => {
    $('update-bar').style.width = '100%';
    $('update-text').textContent = '更新完成，正在重启…';
    $('update-apply').textContent = '安装完成';
  });
  host.listen('transfer-progress', onTransferProgress);
  host.listen('drag-drop', (p) => desktopDrop(p && p.paths));
}

async function start() {
  const key = load('sort-key');
  if (['name', 'mtime', 'type', 'size'].includes(key)) S.sortKey = key;
  S.sortAsc = load('sort-asc') !== '0';
  wire();
  applyWidths();
  drawBreadcrumb();
  drawTable();
  drawTree();
  try { S.devices = await host.invoke('device_list', {}); } catch (_) { S.devices = []; }
  if (!Array.isArray(S.devices)) S.devices = [];
  drawServers();
  if (S.devices.length) {
    const last = load('last-server-fp');
    const pick = S.devices.find((d) => d.fingerprint === last) || (S.devices.length === 1 ? S.devices[0] : null);
    if (pick) connectTo(pick.id);
  }
  refreshStatus();
  setInterval(refreshStatus, 3000);
  setTimeout(() => checkUpdate(true), 6500);
}

start();
