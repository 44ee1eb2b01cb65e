// The page's one way to the program when a test browser shows it through
// the bridge: the same host object as in the desktop window.
'use strict';
(() => {
  const listeners = new Map();
  const pending = new Map();
  const queue = [];
  let nextId = 1;
  const url = new URL('ws', location.href);
  url.protocol = 'ws:';
  const socket = new WebSocket(url.href);
  const send = (msg) => {
    if (socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(msg));
    else queue.push(msg);
  };
  socket.addEventListener('open', () => { for (const m of queue.splice(0)) socket.send(JSON.stringify(m)); });
  socket.addEventListener('message', (ev) => {
    const m = JSON.parse(ev.data);
    if (m.type === 'answer') {
      const p = pending.get(m.id);
      if (!p) return;
      pending.delete(m.id);
      if (m.ok) p.resolve(m.value); else p.reject(m.error);
    } else if (m.type === 'event') {
      for (const fn of listeners.get(m.event) || []) {
        try { fn(m.payload); } catch (e) { console.error(e); }
      }
    } else if (m.type === 'error') {
      console.error('bridge:', m.message);
    }
  });
  socket.addEventListener('close', () => {
    for (const p of pending.values()) p.reject('bridge closed');
    pending.clear();
  });
  for (const type of ['dragover', 'drop']) {
    window.addEventListener(type, (e) => {
      if (e.dataTransfer && Array.from(e.dataTransfer.types).includes('Files')) e.preventDefault();
    });
  }
  const host = {
    sep: '/',
    invoke(command, args = {}) {
      return new Promise((resolve, reject) => {
        const id = nextId++;
        pending.set(id, { resolve, reject });
        send({ type: 'invoke', id, command: String(command), args });
      });
    },
    listen(event, fn) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(fn);
      return () => listeners.get(event).delete(fn);
    },
  };
  Object.defineProperty(window, 'host', { value: Object.freeze(host) });
  // Test controls: answers for the next dialogs, and desktop drops.
  Object.defineProperty(window, 'bridgeTest', {
    value: Object.freeze({
      answerDialog: (answer) => send({ type: 'dialog', answer }),
      drop: (paths) => send({ type: 'drop', paths }),
      // Raw text straight onto the socket, for tests of refused messages.
      sendRaw: (text) => socket.send(text),
      ready: () => new Promise((r) => (socket.readyState === WebSocket.OPEN ? r() : socket.addEventListener('open', () => r()))),
    }),
  });
})();
