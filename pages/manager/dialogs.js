'use strict';
// The page's own question, its dialogs and floating menus.

// A question of the page's own, in its own dialog: resolves true for 确定,
// false for 取消 (or Escape). A newer question answers an open one with false.
let confirming = null;
function askConfirm(text) {
  if (confirming) confirming(false);
  $('confirm-text').textContent = text;
  $('confirm-dialog').hidden = false;
  $('confirm-ok').focus();
  return new Promise((resolve) => {
    confirming = (answer) => {
      confirming = null;
      closeDialog('confirm-dialog');
      resolve(answer);
    };
  });
}

// A dialog closed takes the focus with it: keys go to the page again at
// once, not to a hidden field.
function closeDialog(id) {
  const d = $(id);
  d.hidden = true;
  if (d.contains(document.activeElement)) document.activeElement.blur();
}

// ---- floating menus ----
function openMenu(items, x, y) {
  const m = $('menu');
  m.replaceChildren();
  for (const it of items) {
    const b = el('div', { class: it.danger ? 'item danger' : 'item', text: it.label });
    b.addEventListener('click', (e) => { e.stopPropagation(); closeMenu(); it.run(); });
    m.append(b);
  }
  m.hidden = false;
  const w = m.offsetWidth;
  const h = m.offsetHeight;
  m.style.left = `${Math.max(8, Math.min(x, window.innerWidth - w - 8))}px`;
  m.style.top = `${Math.max(8, Math.min(y, window.innerHeight - h - 8))}px`;
}
function closeMenu() { $('menu').hidden = true; }

// The dialogs: each with its confirming and its cancelling button.
const DIALOGS = [['server-dialog', 'server-save', 'server-cancel'], ['mkdir-dialog', 'mkdir-ok', 'mkdir-cancel'],
  ['rename-dialog', 'rename-ok', 'rename-cancel'], ['confirm-dialog', 'confirm-ok', 'confirm-cancel']];
// Enter confirms and Escape cancels an open dialog, as its buttons do
// (Enter on one of its buttons is that button's; Enter that ends an input
// method's composition is the composition's). The focus stays inside: Tab
// goes round the dialog's own fields and buttons, and no key reaches a
// control behind it.
function dialogKey(ev, [id, ok, cancel]) {
  const box = $(id);
  if (ev.key === 'Escape') {
    ev.preventDefault();
    $(cancel).click();
  } else if (ev.key === 'Tab') {
    ev.preventDefault();
    focusRound(box, ev.shiftKey ? -1 : 1);
  } else if (!box.contains(ev.target)) {
    if (ev.key === 'Enter' || ev.key === ' ') ev.preventDefault();
    focusRound(box, 0);
  } else if (ev.key === 'Enter' && !ev.isComposing && ev.target.tagName !== 'BUTTON') {
    ev.preventDefault();
    $(ok).click();
  }
}
// Moves the focus `step` places round the dialog's controls, or to the
// first of them when it is outside.
function focusRound(box, step) {
  const all = [...box.querySelectorAll('input, button')].filter((e) => !e.disabled && e.offsetParent !== null);
  if (!all.length) return;
  const at = all.indexOf(document.activeElement);
  all[at < 0 ? 0 : (at + step + all.length) % all.length].focus();
}
// While a dialog is open the focus stays in it: wherever else it lands, it
// comes back.
function keepFocus(ev) {
  const dialog = DIALOGS.find(([id]) => !$(id).hidden);
  if (dialog && !$(dialog[0]).contains(ev.target)) focusRound($(dialog[0]), 0);
}
