'use strict';
// The task window's batches: one summary row for many items.

// A batch of many items (a delete, paste or move of a selection, a download
// of many entries) has one summary row at the top of the task window: how
// many are done, failed, cancelled and left, and for downloads how many
// still wait their turn. Its failed items are listed with their texts, in
// its tooltip and unfolded under 详情; every item ends as exactly one of
// done, failed or cancelled, so the counts add up to the total.
const BATCH_VERBS = { delete: '删除', copy: '复制', move: '移动', download: '下载' };
// Failures listed in the row and in its tooltip; the rest are counted.
const FAILURES_LISTED = 100;
const FAILURES_IN_TIP = 10;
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
  const b = {
    key, kind, total, done: 0, failed: 0, cancelled: 0, queued: 0, active: 0, stopping: false, failures: [], r, current,
    more: null, list: null,
  };
  S.batches.set(key, b);
  addTaskRow(r.li, true);
  clearTimeout(S.hideTimer);
  S.hideTimer = null;
  $('task-window').hidden = false;
  drawBatch(b);
  return b;
}
const batchOpen = (b) => S.batches.has(b.key);
function drawBatch(b) {
  const open = batchOpen(b);
  const left = b.total - b.done - b.failed - b.cancelled;
  let text = `已完成 ${b.done} 项`;
  if (open) text += `，剩余 ${left} 项`;
  if (b.failed) text += `，失败 ${b.failed} 项`;
  if (b.cancelled) text += `，已取消 ${b.cancelled} 项`;
  if (b.queued) text += `（${b.queued} 项排队中）`;
  if (open && b.stopping) text += '——已取消其余';
  setText(b.r.state, text);
  const stateClass = b.failed ? 'task-state failed' : 'task-state';
  if (b.r.state.className !== stateClass) b.r.state.className = stateClass;
  // The whole text, however narrow the row, and the first failures.
  let tip = text;
  if (b.failed) {
    tip += `\n${b.failures.slice(0, FAILURES_IN_TIP).map(failureLine).join('\n')}`;
    if (b.failed > FAILURES_IN_TIP) tip += `\n…另有 ${b.failed - FAILURES_IN_TIP} 项失败`;
  }
  if (b.r.state.title !== tip) b.r.state.title = tip;
  const width = `${Math.round(((b.done + b.failed + b.cancelled) * 100) / b.total)}%`;
  if (b.r.fill.style.width !== width) b.r.fill.style.width = width;
  drawTaskTitle();
}
const failureLine = (f) => `${visible(f.name)}：${f.text}`;
// An item's end: `error` null is done, a text with "已取消" cancelled, any
// other text a failure of that item, kept with its name.
function batchStep(b, name, error) {
  if (error === null) b.done += 1;
  else if (error.includes('已取消')) b.cancelled += 1;
  else {
    b.failed += 1;
    if (b.failures.length < FAILURES_LISTED) {
      const f = { name, text: error };
      b.failures.push(f);
      if (b.list) b.list.append(failureItem(f));
    }
    if (!b.more) {
      b.more = el('button', { class: 'task-more', text: '详情', title: '失败的项及原因', onclick: () => unfoldBatch(b) });
      b.r.head.insertBefore(b.more, b.r.cancel);
    }
    if (b.list) drawFailuresLeft(b);
  }
  drawBatch(b);
}
// Items that never started (a cancel, a lost connection) end cancelled.
function batchDropped(b, n) {
  b.cancelled += n;
  drawBatch(b);
}
function failureItem(f) {
  const line = failureLine(f);
  return el('li', { class: 'failure', text: line, title: line });
}
function drawFailuresLeft(b) {
  const more = b.failed - b.failures.length;
  let tail = b.list.querySelector('.failures-left');
  if (more > 0 && !tail) { tail = el('li', { class: 'failures-left hint' }); b.list.append(tail); }
  if (tail) { setText(tail, `…另有 ${more} 项失败`); b.list.append(tail); }
}
// 详情 unfolds the failed items under the row, and folds them again.
function unfoldBatch(b) {
  if (b.list) {
    b.list.remove();
    b.list = null;
    b.r.li.classList.remove('unfolded');
    setText(b.more, '详情');
    return;
  }
  b.list = el('ul', { class: 'failures' }, ...b.failures.map(failureItem));
  drawFailuresLeft(b);
  b.r.li.append(b.list);
  b.r.li.classList.add('unfolded');
  setText(b.more, '收起');
}
// The batch's row stays, finished, until the window empties.
function closeBatch(b) {
  if (!batchOpen(b)) return;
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
