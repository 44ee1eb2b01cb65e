'use strict';
// The update card.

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
