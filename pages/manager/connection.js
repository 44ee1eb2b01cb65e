'use strict';
// The connection's status as the page shows it, and the read-only
// diagnosis after a failed connect.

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
