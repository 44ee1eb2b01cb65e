// The page's one way to the program inside the desktop window.
'use strict';
(() => {
  const channel = window.webkit.messageHandlers.host;
  const listeners = new Map();
  const host = {
    sep: '/',
    invoke(command, args = {}) {
      return channel.postMessage({ command: String(command), args }).then((text) => {
        const answer = JSON.parse(text);
        if (answer.ok) return answer.value;
        throw answer.error;
      });
    },
    listen(event, fn) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(fn);
      return () => listeners.get(event).delete(fn);
    },
  };
  // A file dropped from the desktop arrives as a "drag-drop" event; the view
  // itself must never open it.
  for (const type of ['dragover', 'drop']) {
    window.addEventListener(type, (e) => {
      if (e.dataTransfer && Array.from(e.dataTransfer.types).includes('Files')) e.preventDefault();
    });
  }
  Object.defineProperty(window, 'host', { value: Object.freeze(host) });
  // The program calls this to deliver an event.
  Object.defineProperty(window, '__hostEvent', {
    value: (event, payload) => {
      for (const fn of listeners.get(event) || []) {
        try { fn(payload); } catch (e) { console.error(e); }
      }
    },
  });
})();
