'use strict';
// A first page: the server list and the connection status. The full
// explorer page replaces it.
const $ = (id) => document.getElementById(id);

function showError(text) {
  $('error').textContent = text ? String(text) : '';
}

function renderDevices(list) {
  const ul = $('devices');
  ul.replaceChildren();
  for (const d of list) {
    const li = document.createElement('li');
    li.dataset.id = String(d.id);
    const name = document.createElement('span');
    name.className = 'name';
    name.textContent = d.note || '（无备注）';
    const fp = document.createElement('span');
    fp.className = 'fp';
    fp.textContent = d.fingerprint;
    const remove = document.createElement('button');
    remove.className = 'secondary';
    remove.textContent = '删除';
    remove.addEventListener('click', () => call('device_remove', { id: d.id }).then(renderDevices, showError));
    li.append(name, fp, remove);
    ul.append(li);
  }
}

function call(command, args) {
  showError('');
  return host.invoke(command, args);
}

async function refresh() {
  try {
    renderDevices(await call('device_list', {}));
    const status = await host.invoke('connection_status', {});
    $('status').textContent = status.connected ? `已连接 ${status.remote}` : '未连接';
  } catch (e) {
    showError(e);
  }
}

$('add-form').addEventListener('submit', (ev) => {
  ev.preventDefault();
  call('device_add', { fingerprint: $('fp').value, note: $('note').value }).then((list) => {
    $('fp').value = '';
    $('note').value = '';
    renderDevices(list);
  }, showError);
});

host.listen('update-available', (notes) => {
  $('notice').textContent = `发现新版本 ${notes.version}`;
});

refresh();
