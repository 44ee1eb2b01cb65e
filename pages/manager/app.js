'use strict';
// The manager's window: the server list and connection, the diagnosis and
// update card, and the explorer of the connected server's shares with its
// task window. Every server-supplied text is set as text (textContent,
// title, value), never as markup: the page holds the whole bridge. The
// page's scripts load in order (index.html) and share one global scope;
// this one, the last, wires the controls and starts the page.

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
  document.addEventListener('focusin', keepFocus);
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
