'use strict';
// A first page: the service state as the program reports it. The full
// console page replaces it.
const $ = (id) => document.getElementById(id);

// The webview's own context menu is never shown.
window.addEventListener('contextmenu', (e) => e.preventDefault(), true);

async function refresh() {
  try {
    const view = await host.invoke('svc_status', {});
    $('status').textContent = view.running ? '运行中' : '已停止';
    $('status').className = '';
  } catch (e) {
    $('status').textContent = String(e);
    $('status').className = 'error';
  }
}

refresh();
