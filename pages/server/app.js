'use strict';
// The file server's console: the service's state, the shared folders, the
// server number, the service log and updates. Everything shown that comes
// from the program goes in as text, never as markup.
const $ = (id) => document.getElementById(id);
const call = (command, args = {}) => host.invoke(command, args);
const errorText = (e) => (e instanceof Error ? e.message : String(e));

const MAX_LOG = 500;
// Lines one "svc_log" answer holds at most.
const LOG_PAGE = 200;
const REFRESH_MS = 2000;
const LOG_POLL_MS = 3000;
const UPDATE_CHECK_DELAY_MS = 5500;
const TOAST_MS = 2600;

let sharedDirs = [];
let committedConfig = { sharedDirs: [], preventSleep: true };
let configBusy = false;
// The busy mark, also on the page (a "saving" class on the body).
function setBusy(busy) {
  configBusy = busy;
  document.body.classList.toggle('saving', busy);
}
let installed = true;
let svcRunning = false;
let svcPending = false;
// The automatic or asked-for installation is under way; or it failed, and
// the banner says why.
let installing = false;
let installFailed = false;
// The server number shown, once known (the placeholder is never copied).
let serverNumber = null;
let diagKey = null;
let logLines = [];
let logInit = false;

// The webview's own context menu is never shown.
window.addEventListener('contextmenu', (e) => e.preventDefault(), true);

// --- toast ------------------------------------------------------------------

let toastTimer = null;
function toast(text, isError = false) {
  const t = $('toast');
  t.textContent = String(text);
  t.className = isError ? 'toast error' : 'toast';
  t.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { t.hidden = true; }, TOAST_MS);
}
const toastError = (text) => toast(text, true);

// --- calls in flight ------------------------------------------------------------

// Every button that calls the program names its action (data-action).
// While an action runs its button is off and further clicks do nothing;
// `allowed` holds what the last status allows besides.
const running = new Set();
const allowed = {};
for (const b of document.querySelectorAll('button[data-action]')) allowed[b.id] = !b.disabled;
function updateButtons() {
  for (const b of document.querySelectorAll('button[data-action]')) {
    b.disabled = allowed[b.id] === false || running.has(b.dataset.action);
  }
}
async function perform(action, fn) {
  if (running.has(action)) return undefined;
  running.add(action);
  updateButtons();
  try {
    return await fn();
  } finally {
    running.delete(action);
    updateButtons();
  }
}
function onAction(id, fn) {
  const b = $(id);
  b.addEventListener('click', () => perform(b.dataset.action, fn));
}

// --- shares -----------------------------------------------------------------

function lastComponent(path) {
  const parts = String(path).replace(/\\/g, '/').split('/').filter((p) => p !== '');
  return parts.length ? parts[parts.length - 1] : String(path);
}

function copyDirs(list) {
  return list.map((d) => ({ path: d.path, readonly: d.readonly === true }));
}

function renderShares() {
  const ul = $('share-list');
  ul.replaceChildren();
  if (sharedDirs.length === 0) {
    const hint = document.createElement('li');
    hint.className = 'hint';
    hint.textContent = '尚未添加共享目录';
    ul.append(hint);
    return;
  }
  sharedDirs.forEach((dir, index) => {
    const li = document.createElement('li');
    li.className = 'share';
    const name = document.createElement('span');
    name.className = 'share-name';
    name.textContent = '📁 ' + lastComponent(dir.path);
    name.title = dir.path;
    const ro = document.createElement('label');
    ro.className = 'readonly';
    ro.title = '只读：客户端只能浏览和下载，不能修改';
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.checked = dir.readonly === true;
    box.addEventListener('change', () => {
      if (refuseWhileSaving()) return;
      sharedDirs[index].readonly = box.checked;
      saveConfig();
    });
    ro.append(box, document.createTextNode('只读'));
    const remove = document.createElement('button');
    remove.className = 'secondary small';
    remove.textContent = '移除';
    remove.addEventListener('click', () => {
      if (refuseWhileSaving()) return;
      sharedDirs.splice(index, 1);
      renderShares();
      saveConfig();
    });
    li.append(name, ro, remove);
    ul.append(li);
  });
}

function restoreCommitted() {
  sharedDirs = copyDirs(committedConfig.sharedDirs);
  $('prevent-sleep').checked = committedConfig.preventSleep;
  renderShares();
}

// A save in flight: the edit is undone.
function refuseWhileSaving() {
  if (!configBusy) return false;
  restoreCommitted();
  toastError('正在保存配置，请稍候…');
  return true;
}

// A stored entry as the list holds it.
function dirFromStored(d) {
  return typeof d === 'string' ? { path: d, readonly: false } : { path: String(d.path), readonly: d.readonly === true };
}

// The list as saved: a folder given through a link is stored by its real
// path, the one the service opens. The list as given when it cannot be read.
async function storedDirs(given) {
  try {
    const cfg = await call('load_config', {});
    if (cfg && Array.isArray(cfg.shared_dirs)) return cfg.shared_dirs.map(dirFromStored);
  } catch (e) {
    // kept as given
  }
  return copyDirs(given);
}

async function saveConfig() {
  if (refuseWhileSaving()) return;
  setBusy(true);
  const snapshot = { sharedDirs: copyDirs(sharedDirs), preventSleep: $('prevent-sleep').checked };
  try {
    try {
      await call('save_config', snapshot);
    } catch (e) {
      restoreCommitted();
      toastError('保存失败：' + errorText(e));
      return;
    }
    committedConfig = { sharedDirs: await storedDirs(snapshot.sharedDirs), preventSleep: snapshot.preventSleep };
    restoreCommitted();
    if (svcRunning) {
      toast('配置已保存，正在重启服务生效…');
      try {
        await call('svc_control', { action: 'restart' });
      } catch (e) {
        toastError('配置已保存，但重启失败：' + errorText(e));
      }
    } else {
      toast('配置已保存');
    }
  } finally {
    setBusy(false);
  }
}

async function addDirectory() {
  if (refuseWhileSaving()) return;
  try {
    const path = await call('pick_directory', {});
    if (path === null || path === undefined || configBusy) return;
    if (sharedDirs.some((d) => d.path === path)) {
      toastError('该目录已在共享列表中');
      return;
    }
    sharedDirs.push({ path: String(path), readonly: false });
    renderShares();
    await saveConfig();
  } catch (e) {
    toastError(errorText(e));
  }
}

$('prevent-sleep').addEventListener('change', () => saveConfig());
onAction('btn-add-dir', addDirectory);

// --- service status -----------------------------------------------------------

function setBadge(text, green) {
  const b = $('run-badge');
  b.textContent = text;
  b.className = green ? 'badge green' : 'badge grey';
}

function localTime(seconds) {
  return new Date(seconds * 1000).toLocaleString('zh-CN', { hour12: false });
}

function showNumber(number) {
  serverNumber = number;
  $('fingerprint').textContent = number;
  allowed['btn-copy'] = true;
  updateButtons();
}

// The banner of a missing service that nothing is installing: it offers
// the installation.
function offerInstall() {
  $('install-title').textContent = '文件服务器服务未安装';
  $('install-text').textContent = '服务已不存在——请点击「重试安装」重新安装（需要管理员权限）。';
  $('btn-retry-install').hidden = false;
}

function applyStatus(st) {
  installed = st.installed === true;
  svcRunning = st.running === true;
  svcPending = st.pending === true;
  $('install-banner').hidden = installed;
  if (installed) installFailed = false;
  else if (!installing && !installFailed) offerInstall();
  // The number the running service reports (a stale heartbeat's may be
  // an older one).
  if (svcRunning && st.phase !== 'unknown' && typeof st.fingerprint === 'string' && st.fingerprint !== ''
    && st.fingerprint !== serverNumber) {
    showNumber(st.fingerprint);
  }

  if (!installed) setBadge('未安装', false);
  else if (svcRunning) {
    if (st.phase === 'unconfigured') setBadge('待配置', true);
    else if (st.phase === 'unknown') setBadge('服务状态未知', true);
    else setBadge(st.online ? '运行中' : '网络异常', true);
  } else if (svcPending) setBadge(st.phase === 'stop_pending' ? '停止中' : '启动中', false);
  else setBadge('已停止', false);

  let online = '—';
  if (svcRunning && st.online) online = '已登记（不代表文件可达）';
  else if (svcRunning) online = st.phase === 'unconfigured' ? '待配置' : st.phase === 'unknown' ? '状态心跳过期' : '未登记';
  $('online-state').textContent = online;

  const note = $('error-note');
  if (st.error !== null && st.error !== undefined && st.error !== '') {
    let text = (svcRunning ? '' : '上次运行错误：') + String(st.error);
    if (st.updated_at) text += '（记录时间 ' + localTime(st.updated_at) + '）';
    note.textContent = text;
    note.hidden = false;
  } else {
    note.textContent = '';
    note.hidden = true;
  }

  const mounts = Array.isArray(st.mounts) ? st.mounts : [];
  $('current-shares').textContent = svcRunning && mounts.length ? mounts.map(String).join('、') : '—';

  if (svcRunning && st.phase === 'offline' && !st.online) {
    if (diagKey !== 'unregistered') runDiagnosis('unregistered');
  } else if (!svcRunning || st.online) {
    clearDiagnosis('unregistered');
  }

  allowed['btn-start'] = installed && !svcRunning && !svcPending;
  allowed['btn-stop'] = installed && (svcRunning || svcPending);
  allowed['btn-regen'] = installed && !svcRunning && !svcPending;
  allowed['btn-copy'] = serverNumber !== null;
  updateButtons();
}

async function refresh() {
  try {
    applyStatus(await call('svc_status', {}));
  } catch (e) {
    setBadge('服务状态未知', false);
    allowed['btn-start'] = false;
    allowed['btn-stop'] = false;
    allowed['btn-regen'] = false;
    updateButtons();
    toastError('无法查询服务状态：' + errorText(e));
  }
}

// --- diagnosis ----------------------------------------------------------------

const FINDINGS = {
  firewall_query_failed: '本机防火墙策略读取失败（诊断不完整）',
  local_rules_denied_by_policy: '组织策略禁止本地防火墙规则，本机规则可能不生效',
  block_rule_for_program: '存在阻止本程序的防火墙规则',
  no_inbound_allow_rule_for_program: '未发现允许本程序入站的防火墙规则（默认入站可能是拦截）',
};

function showDiagnosis(text) {
  const box = $('diag-box');
  box.textContent = text;
  box.hidden = text === '';
}

async function runDiagnosis(key) {
  diagKey = key;
  let text;
  try {
    const report = await call('firewall_diagnostic', {});
    const actionable = report && Array.isArray(report.actionable) ? report.actionable : [];
    const summary = actionable.length === 0
      ? '本机防火墙未发现明显拦截项（仍不代表网络可达）'
      : '可能的拦截项：' + actionable.map((k) => FINDINGS[k] || String(k)).join('；');
    text = '自动只读诊断（不改规则 / 不提权 / 不导出）：' + summary + '\n' +
      '规则存在不证明 UDP 可达；组织策略覆盖、IPv6 路由器、云安全组仍未知。' + '\n' +
      JSON.stringify(report, null, 2);
  } catch (e) {
    text = '自动只读诊断未完成：' + errorText(e);
  }
  // Cleared meanwhile: the answer belongs to a situation that is over.
  if (diagKey === key) showDiagnosis(text);
}

function clearDiagnosis(key) {
  if (diagKey !== key) return;
  diagKey = null;
  showDiagnosis('');
}

// --- start, stop, install -------------------------------------------------------

onAction('btn-start', async () => {
  if (sharedDirs.length === 0) {
    toastError('请先添加至少一个共享目录');
    return;
  }
  try {
    await call('svc_control', { action: 'start' });
    await refresh();
  } catch (e) {
    toastError(errorText(e));
  }
});

onAction('btn-stop', async () => {
  try {
    await call('svc_control', { action: 'stop' });
    toast('服务已停止');
    await refresh();
  } catch (e) {
    toastError(errorText(e));
  }
});

async function autoInstall() {
  $('install-title').textContent = '正在安装文件服务器服务…';
  $('install-text').textContent = '需要管理员权限——请在弹出的确认框中选择「是」。安装后开机自动运行，无需打开本程序。';
  $('btn-retry-install').hidden = true;
  $('install-banner').hidden = false;
  installing = true;
  installFailed = false;
  try {
    const text = await call('svc_install', {});
    installing = false;
    $('install-banner').hidden = true;
    toast(String(text));
    await refresh();
  } catch (e) {
    installing = false;
    installFailed = true;
    $('install-title').textContent = '文件服务器服务未安装';
    $('install-text').textContent = '安装需要管理员权限：' + errorText(e);
    $('btn-retry-install').hidden = false;
  }
}
onAction('btn-retry-install', autoInstall);

// --- server number --------------------------------------------------------------

async function copyText(text) {
  if (navigator.clipboard && navigator.clipboard.writeText) {
    await navigator.clipboard.writeText(text);
    return;
  }
  const area = document.createElement('textarea');
  area.value = text;
  document.body.append(area);
  area.select();
  const ok = document.execCommand('copy');
  area.remove();
  if (!ok) throw new Error('copy refused');
}

onAction('btn-copy', async () => {
  if (serverNumber === null) return;
  try {
    await copyText(serverNumber);
    toast('编号已复制，请发给管理端');
  } catch (e) {
    toastError('复制失败，请手动选择');
  }
});

onAction('btn-regen', async () => {
  const question = '确定更换服务器编号？\n\n' +
    '· 旧编号立即作废，已添加它的管理端将无法再连接\n' +
    '· 请在更换后把新编号发给管理端重新添加\n' +
    '· 需先停止服务';
  if (!window.confirm(question)) return;
  try {
    const number = await call('regen_identity', {});
    toast('已更换——请把新编号发给管理端');
    showNumber(String(number));
    await refresh();
  } catch (e) {
    toastError(errorText(e));
  }
});

// --- updates --------------------------------------------------------------------

const megabytes = (bytes) => (bytes / 1048576).toFixed(1) + ' MB';

function showUpdateCard(offer) {
  $('update-version').textContent = '新版本 v' + String(offer.version);
  $('update-notes').textContent = offer.notes === null || offer.notes === undefined ? '' : String(offer.notes);
  $('update-progress').hidden = true;
  $('btn-update-now').textContent = '立即更新';
  allowed['btn-update-now'] = true;
  updateButtons();
  $('update-card').hidden = false;
}

async function checkUpdate(silent) {
  try {
    const offer = await call('check_update', {});
    if (offer === null || offer === undefined) {
      if (!silent) toast('已是最新版本');
      return;
    }
    showUpdateCard(offer);
    toast('发现新版本 v' + String(offer.version));
  } catch (e) {
    if (!silent) toastError('检查更新失败：' + errorText(e));
  }
}

onAction('btn-check-update', () => checkUpdate(false));
$('btn-update-close').addEventListener('click', () => { $('update-card').hidden = true; });
onAction('btn-update-now', async () => {
  $('update-progress').hidden = false;
  $('update-bar').style.width = '0%';
  $('update-progress-text').textContent = '正在下载…';
  try {
    await call('apply_update', {});
    // Installed: the program restarts; the button stays off.
    allowed['btn-update-now'] = false;
  } catch (e) {
    toastError('更新失败：' + errorText(e));
  }
});

host.listen('update-available', (offer) => showUpdateCard(offer));
host.listen('update-progress', (p) => {
  const downloaded = Number(p.downloaded) || 0;
  if (p.total !== null && p.total !== undefined && Number(p.total) > 0) {
    const total = Number(p.total);
    const percent = Math.min(100, Math.floor((downloaded * 100) / total));
    $('update-bar').style.width = percent + '%';
    $('update-progress-text').textContent = percent + '%（' + megabytes(downloaded) + ' / ' + megabytes(total) + '）';
  } else {
    $('update-progress-text').textContent = '已下载 ' + megabytes(downloaded);
  }
});
host.listen('update-installed', () => {
  $('update-bar').style.width = '100%';
  $('update-progress-text').textContent = '更新完成，正在重启…';
  $('btn-update-now').textContent = '安装完成';
});

$('site-link').addEventListener('click', (e) => {
  e.preventDefault();
  call('open_website', {}).catch(() => {});
});

// --- log ------------------------------------------------------------------------

// The view follows the log while it shows its end; scrolled up to read, it
// stays where the reader is.
function drawLog() {
  const view = $('log-view');
  const atEnd = view.scrollTop + view.clientHeight >= view.scrollHeight - 4;
  view.textContent = logLines.join('\n');
  if (atEnd) view.scrollTop = view.scrollHeight;
}

function appendLines(lines) {
  logLines.push(...lines);
  if (logLines.length > MAX_LOG) logLines = logLines.slice(logLines.length - MAX_LOG);
  drawLog();
}

host.listen('server-log', (payload) => {
  appendLines([typeof payload === 'string' ? payload : JSON.stringify(payload)]);
});

// The log is read from the position the last answer ended at, so the view
// follows it across a restart of the service (which writes the same texts
// again) and across its rotation. An answer holds at most a page of lines:
// a full one is followed at once by the next, up to ten pages per poll; past
// that the view jumps to the log's end and says where lines were left out.
let logFrom = null;
let logPolling = false;
const LOG_PAGES_PER_POLL = 10;
const LOG_SKIPPED = '…（日志行过多，中间部分未显示）';
async function pollLog() {
  if (logPolling) return;
  logPolling = true;
  try {
    for (let page = 0; ; page++) {
      let answer;
      try {
        answer = await call('svc_log', { from: logFrom });
      } catch (e) {
        return;
      }
      if (!answer || !Array.isArray(answer.lines) || typeof answer.next !== 'string') return;
      const lines = answer.lines.map(String);
      const first = logFrom === null;
      logFrom = answer.next;
      if (first) {
        // The first answer is the log's end; until it holds a line the view
        // keeps what the events brought.
        if (lines.length === 0) { logFrom = null; return; }
        logInit = true;
        logLines = lines.slice(-MAX_LOG);
        drawLog();
        return;
      }
      if (lines.length) appendLines(lines);
      if (lines.length < LOG_PAGE) return;
      if (page + 1 >= LOG_PAGES_PER_POLL) {
        // Still behind: on to the end, and the gap said.
        const end = await call('svc_log', { from: null }).catch(() => null);
        if (!end || !Array.isArray(end.lines) || typeof end.next !== 'string') return;
        logFrom = end.next;
        const tail = end.lines.map(String);
        // Where the last line shown is still in it, the view goes on after
        // it; where it is not, lines were left out between the two.
        const last = logLines.length ? tail.lastIndexOf(logLines[logLines.length - 1]) : -1;
        appendLines(last >= 0 ? tail.slice(last + 1) : [LOG_SKIPPED, ...tail]);
        return;
      }
    }
  } finally {
    logPolling = false;
  }
}

// --- service-program synchronisation -----------------------------------------

host.listen('service-binary-syncing', () => {
  const line = $('sync-line');
  line.textContent = '正在自动同步服务程序——请在系统确认框中选择「是」…';
  line.className = 'sync';
  line.hidden = false;
});
host.listen('service-binary-sync-finished', (p) => {
  const line = $('sync-line');
  const message = p && p.message ? String(p.message) : '';
  line.textContent = message;
  line.className = p && p.ok === false ? 'sync error' : 'sync';
  line.hidden = message === '';
  if (p && p.ok === true) {
    if (message !== '') toast(message);
    refresh();
  }
});

// --- start-up -------------------------------------------------------------------

function start() {
  renderShares();
  call('svc_status', {}).then((st) => {
    if (st && st.installed === false) perform('install', autoInstall);
  }, () => {});
  call('fingerprint', {}).then((fp) => {
    // The running service's own number, if it came first, stays.
    if (typeof fp === 'string' && fp !== '' && serverNumber === null) showNumber(fp);
  }, () => {});
  call('load_config', {}).then((cfg) => {
    $('prevent-sleep').checked = !(cfg && cfg.prevent_sleep === false);
    const dirs = cfg && Array.isArray(cfg.shared_dirs) ? cfg.shared_dirs : [];
    if (dirs.length > 0) sharedDirs = dirs.map(dirFromStored);
    committedConfig = { sharedDirs: copyDirs(sharedDirs), preventSleep: $('prevent-sleep').checked };
    renderShares();
  }, () => {});
  refresh();
  setInterval(refresh, REFRESH_MS);
}

setInterval(pollLog, LOG_POLL_MS);
setTimeout(() => checkUpdate(true), UPDATE_CHECK_DELAY_MS);
start();
