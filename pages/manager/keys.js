'use strict';
// The page's keys.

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
