'use strict';
// The file table's column widths and sorting headers.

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
