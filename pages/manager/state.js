'use strict';
// The page's shared state and helpers: element building, storage, the
// toast, the calls in flight and the escaping of unseen characters.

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
  // why the folder shown could not be listed: {gen, path, text}
  listFailure: null,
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
