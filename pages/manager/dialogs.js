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
// method's composition is the composition's).
function dialogKey(ev, [, ok, cancel]) {
  if (ev.key === 'Escape') {
    ev.preventDefault();
    $(cancel).click();
  } else if (ev.key === 'Enter' && !ev.isComposing && ev.target.tagName !== 'BUTTON') {
    ev.preventDefault();
    $(ok).click();
  }
}
