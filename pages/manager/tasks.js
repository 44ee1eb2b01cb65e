'use strict';
// The task window: a row per task, changed in place.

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
