// The two engines the pages meet: Debian's chromium (through playwright)
// and WebKitGTK, the engine of both windows (through its WebDriver,
// WebKitWebDriver driving MiniBrowser on a private Xvfb display). Both are
// handed out as the same small page object, so that one test body runs in
// each: goto, evaluate (a function and one argument; its promise is
// awaited), waitFor (until the function's value is truthy, which it
// returns), move and click (viewport coordinates), press (a key by its
// playwright name), type, and resize (the viewport's size).
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createServer } from 'node:net';
import { chromium } from 'playwright-core';

const DRIVER = '/usr/bin/WebKitWebDriver';
const MINIBROWSER = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
const XVFB = '/usr/bin/Xvfb';

// Why WebKitGTK cannot be driven here, or null when it can.
export function webkitMissing() {
  for (const [path, what] of [[DRIVER, 'webkit2gtk-driver'], [MINIBROWSER, 'libwebkit2gtk-4.1-0'], [XVFB, 'xvfb']]) {
    if (!existsSync(path)) return `${path} is missing (Debian package ${what})`;
  }
  return null;
}

// A page of `browser` (a playwright chromium), or of a chromium of its own.
export async function launchChromium({ width, height, browser: shared }) {
  const browser = shared || await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
  const pw = await browser.newPage({ viewport: { width, height } });
  const problems = [];
  pw.on('pageerror', (e) => problems.push(String(e)));
  pw.on('console', (m) => { if (m.type() === 'error') problems.push(m.text()); });
  return {
    name: 'chromium',
    problems,
    playwright: pw,
    goto: (url) => pw.goto(url),
    evaluate: (fn, arg) => pw.evaluate(fn, arg),
    waitFor: (fn, arg, timeout = 15000) => pw.waitForFunction(fn, arg, { timeout }).then((h) => h.jsonValue()),
    move: (x, y) => pw.mouse.move(x, y),
    click: (x, y) => pw.mouse.click(x, y),
    dblclick: (x, y) => pw.mouse.dblclick(x, y),
    press: (key) => pw.keyboard.press(key),
    type: (text) => pw.keyboard.type(text),
    resize: (w, h) => pw.setViewportSize({ width: w, height: h }),
    close: () => (shared ? pw.close() : browser.close()),
  };
}

// Debian's chromium showing `url`, driven over its DevTools pipe with the
// page's scripts only: playwright turns on the network domain, which has the
// renderer copy every WebSocket message to the driver (a 4 MB message costs
// about 150 ms more that way than the page ever spends on it). For timing the
// page's own work on big messages; it offers evaluate and waitFor (as above)
// and close.
export async function launchBareChromium({ width, height, url }) {
  const dir = mkdtempSync(join(tmpdir(), 'bare-chromium-'));
  const child = spawn('/usr/bin/chromium', ['--headless', '--no-sandbox', '--remote-debugging-pipe',
    `--user-data-dir=${dir}`, `--window-size=${width},${height}`, '--no-first-run', url],
  { stdio: ['ignore', 'ignore', 'ignore', 'pipe', 'pipe'] });
  const waiting = new Map();
  let nextId = 1;
  let text = '';
  child.stdio[4].on('data', (d) => {
    text += d;
    for (let end; (end = text.indexOf('\0')) >= 0; text = text.slice(end + 1)) {
      const m = JSON.parse(text.slice(0, end));
      const w = waiting.get(m.id);
      if (!w) continue;
      waiting.delete(m.id);
      if (m.error) w.reject(new Error(m.error.message)); else w.resolve(m.result);
    }
  });
  const send = (method, params = {}, sessionId) => new Promise((resolve, reject) => {
    const id = nextId++;
    waiting.set(id, { resolve, reject });
    child.stdio[3].write(`${JSON.stringify({ id, method, params, sessionId })}\0`);
  });
  const close = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      await new Promise((r) => { child.once('exit', r); child.kill(); });
    }
    rmSync(dir, { recursive: true, force: true });
  };
  try {
    let target = null;
    for (let tries = 0; !target; tries++) {
      if (tries > 200) throw new Error('chromium shows no page');
      target = (await send('Target.getTargets')).targetInfos.find((t) => t.type === 'page');
      if (!target) await new Promise((r) => setTimeout(r, 50));
    }
    const { sessionId } = await send('Target.attachToTarget', { targetId: target.targetId, flatten: true });
    const evaluate = async (fn, arg) => {
      const { result, exceptionDetails } = await send('Runtime.evaluate', {
        expression: `(${fn})(${JSON.stringify(arg ?? null)})`, awaitPromise: true, returnByValue: true,
      }, sessionId);
      if (exceptionDetails) throw new Error(exceptionDetails.exception?.description || exceptionDetails.text);
      return result.value;
    };
    const waitFor = (fn, arg, timeout = 15000) => evaluate(`(arg) => new Promise((resolve, reject) => {
      const check = (${fn}); const until = Date.now() + ${timeout};
      const step = () => { const v = check(arg); if (v) resolve(v); else if (Date.now() > until) reject(new Error('waitFor timed out'));
        else requestAnimationFrame(step); };
      step();
    })`, arg);
    return { name: 'chromium (bare)', problems: [], evaluate, waitFor, close };
  } catch (e) {
    await close();
    throw e;
  }
}

const KEYS = {
  End: '\uE010', Home: '\uE011', Escape: '\uE00C', Enter: '\uE007', Backspace: '\uE003', Delete: '\uE017', Control: '\uE009',
  Tab: '\uE004',
};

function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

// A display of its own: Xvfb picks a free number and writes it to fd 3.
function startXvfb() {
  return new Promise((resolve, reject) => {
    const x = spawn(XVFB, ['-displayfd', '3', '-screen', '0', '1600x3000x24', '-nolisten', 'tcp'],
      { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
    let text = '';
    x.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve({ x, display: `:${text.trim()}` });
    });
    x.once('exit', (code) => reject(new Error(`Xvfb ended with ${code}`)));
  });
}

export async function launchWebKit({ width, height }) {
  const { x, display } = await startXvfb();
  const port = await freePort();
  const driver = spawn(DRIVER, [`--port=${port}`], { env: { ...process.env, DISPLAY: display }, stdio: 'ignore' });
  const base = `http://127.0.0.1:${port}`;
  const stop = () => { driver.kill(); x.kill(); };
  const request = async (method, path, body) => {
    const r = await fetch(`${base}${path}`, { method, body: body === undefined ? undefined : JSON.stringify(body) });
    const v = await r.json();
    if (v.value && v.value.error) throw new Error(`${v.value.error}: ${v.value.message}`);
    return v.value;
  };
  try {
    // The driver answers its status once it listens.
    for (let tries = 0; ; tries++) {
      try { await request('GET', '/status'); break; } catch (e) {
        if (tries > 200 || driver.exitCode !== null) throw new Error(`WebKitWebDriver did not start: ${e.message}`);
        await new Promise((r) => setTimeout(r, 50));
      }
    }
    const session = await request('POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: MINIBROWSER, args: ['--automation'] } } },
    });
    const s = `/session/${session.sessionId}`;
    await request('POST', `${s}/timeouts`, { script: 120000 });
    // Runs `fn(arg)` in the page; a thrown error comes back as one.
    const evaluate = async (fn, arg) => {
      const out = await request('POST', `${s}/execute/async`, {
        script: `const done = arguments[arguments.length - 1];
          Promise.resolve().then(() => (${fn})(arguments[0])).then((v) => done({ v: v === undefined ? null : v }),
            (e) => done({ e: String(e && e.stack || e) }));`,
        args: [arg === undefined ? null : arg],
      });
      if (out && 'e' in out) throw new Error(out.e);
      return out.v;
    };
    const actions = (list) => request('POST', `${s}/actions`, { actions: list });
    const pointer = (steps) => actions([{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: steps }]);
    const keys = (values) => actions([{ type: 'key', id: 'keyboard', actions: values.flatMap((v) => [{ type: 'keyDown', value: v }, { type: 'keyUp', value: v }]) }]);
    let chrome = null;
    const page = {
      name: 'webkitgtk',
      problems: [],
      goto: (url) => request('POST', `${s}/url`, { url }),
      evaluate,
      // Polls inside the page, once a frame, until the value is truthy.
      waitFor: async (fn, arg, timeout = 15000) => {
        const out = await request('POST', `${s}/execute/async`, {
          script: `const done = arguments[arguments.length - 1];
            const check = (${fn}); const arg = arguments[0]; const until = Date.now() + ${timeout};
            const step = () => { let v; try { v = check(arg); } catch (e) { done({ e: String(e) }); return; }
              if (v) done({ v }); else if (Date.now() > until) done({ timeout: true }); else requestAnimationFrame(step); };
            step();`,
          args: [arg === undefined ? null : arg],
        });
        if (out.e) throw new Error(out.e);
        if (out.timeout) throw new Error(`waitFor timed out in WebKitGTK: ${fn}`);
        return out.v;
      },
      move: (px, py) => pointer([{ type: 'pointerMove', duration: 0, origin: 'viewport', x: Math.round(px), y: Math.round(py) }]),
      click: (px, py) => pointer([{ type: 'pointerMove', duration: 0, origin: 'viewport', x: Math.round(px), y: Math.round(py) },
        { type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 }]),
      // After a click far off (the window's top left corner): clicks at the
      // same spot just before would make these the third and fourth of one
      // series, as GTK counts them.
      dblclick: (px, py) => pointer([{ type: 'pointerMove', duration: 0, origin: 'viewport', x: 1, y: 1 },
        { type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 },
        { type: 'pointerMove', duration: 0, origin: 'viewport', x: Math.round(px), y: Math.round(py) },
        { type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 }, { type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 }]),
      press: (key) => {
        const parts = key.split('+');
        const named = parts.map((k) => KEYS[k] || k);
        if (named.length === 1) return keys(named);
        // A chord: the modifiers held while the last key is pressed.
        const down = named.map((v) => ({ type: 'keyDown', value: v }));
        const up = named.slice().reverse().map((v) => ({ type: 'keyUp', value: v }));
        return actions([{ type: 'key', id: 'keyboard', actions: [...down, ...up] }]);
      },
      type: (text) => keys([...text]),
      // The window is the viewport plus MiniBrowser's own bar.
      resize: async (w, h) => {
        if (chrome === null) {
          await request('POST', `${s}/window/rect`, { width: w, height: h });
          chrome = await evaluate(() => window.outerHeight - window.innerHeight);
        }
        await request('POST', `${s}/window/rect`, { width: w, height: h + chrome });
        await page.waitFor(({ w, h }) => window.innerWidth === w && window.innerHeight === h, { w, h });
      },
      close: async () => {
        try { await request('DELETE', s); } finally { stop(); }
      },
    };
    await page.resize(width, height);
    return page;
  } catch (e) {
    stop();
    throw e;
  }
}
