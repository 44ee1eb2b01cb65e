'use strict';
// The task window's batches: one summary row for many items.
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
