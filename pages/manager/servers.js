'use strict';
// The server list, connecting and disconnecting, and the server dialog.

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
