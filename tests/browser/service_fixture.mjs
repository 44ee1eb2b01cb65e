// The file server's side of the browser suites: a rendezvous server and a
// STUN server on loopback, the real service manager daemon, a data folder
// whose config.json names them, a stand-in firewall shell, a local HTTPS
// release server, the file server's bridge (CORBEL_GUI_BRIDGE, running the
// real CORBEL_GUI for its elevated roles and as the service) and Debian's
// chromium.
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:https';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

export function firstLine(child) {
  const lines = createInterface({ input: child.stdout });
  return new Promise((resolve, reject) => {
    lines.once('line', resolve);
    child.once('exit', (code) => reject(new Error(`child ended with ${code}`)));
  });
}

// The lines a child writes on standard output, one `next()` each, without
// the program's own log lines.
function answerLines(child) {
  const lines = createInterface({ input: child.stdout });
  const early = [];
  const waiting = [];
  lines.on('line', (l) => {
    if (/^\[\d{4}-\d\d-\d\d /.test(l)) return;
    const w = waiting.shift();
    if (w) w.resolve(l); else early.push(l);
  });
  child.once('exit', (code) => { for (const w of waiting.splice(0)) w.reject(new Error(`child ended with ${code}`)); });
  return {
    next: () => new Promise((resolve, reject) => {
      if (early.length) resolve(early.shift()); else waiting.push({ resolve, reject });
    }),
  };
}

// Polls `check` until it holds; `what` names the awaited state, and `seen`
// (when given) what was there instead, in the timeout's message.
export async function until(check, what, ms = 30000, seen) {
  const end = Date.now() + ms;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${seen ? `; saw ${await seen()}` : ''}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// A release manifest offering a newer version, over HTTPS with a test CA.
function startReleaseServer(dir) {
  const tls = join(dir, 'tls');
  mkdirSync(tls);
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1', '-subj', '/CN=127.0.0.1',
    '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', join(tls, 'key.pem'), '-out', join(tls, 'cert.pem')],
  { stdio: 'ignore' });
  execFileSync('minisign', ['-G', '-W', '-p', join(tls, 'release.pub'), '-s', join(tls, 'release.key')],
    { stdio: 'ignore' });
  const manifest = JSON.stringify({
    version: '99.0.0', notes: '<b>新功能</b>：更快', pub_date: '2026-01-01T00:00:00Z',
    platforms: { 'linux-x86_64': { url: 'https://127.0.0.1/pkg', signature: 'x' } },
  });
  const server = createServer({ key: readFileSync(join(tls, 'key.pem')), cert: readFileSync(join(tls, 'cert.pem')) },
    (req, res) => {
      if (req.url === '/latest.json') res.writeHead(200, { 'Content-Type': 'application/json' }).end(manifest);
      else res.writeHead(404).end();
    });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// Starts everything. `dir` is the scratch folder (ProgramData), `data` the
// service's data folder, `network` the content of its config.json (for a
// manager on the same network), `url` the page's address and `context` a
// browser context allowed to use the clipboard. `stop()` ends it all.
export async function startService() {
  const env = process.env;
  assert.ok(env.CORBEL_GUI_BRIDGE && env.CORBEL_GUI && env.LINKRILL_SM_DAEMON && env.LINKRILL_RENDEZVOUS,
    'the programs are named');
  const children = [];
  const dir = mkdtempSync('/tmp/corbel-browser-');
  let manager, bridge, browser, releases, control;
  const stop = async () => {
    await browser?.close();
    bridge?.stdin.end();
    if (bridge && bridge.exitCode === null) await new Promise((r) => bridge.once('exit', r));
    // The service manager's SIGTERM also ends the service it started.
    if (manager && manager.exitCode === null) {
      manager.kill('SIGTERM');
      await new Promise((r) => manager.once('exit', r));
    }
    releases?.close();
    for (const c of children) if (c.exitCode === null && c.signalCode === null) c.kill('SIGTERM');
    rmSync(dir, { recursive: true, force: true });
  };
  try {
    chmodSync(dir, 0o755);
    const data = join(dir, 'VANTREL');
    mkdirSync(join(dir, 'programs'), { mode: 0o755 });
    // The firewall shell the diagnosis runs, answering with no rules at all.
    const shellDir = join(dir, 'win', 'System32', 'WindowsPowerShell', 'v1.0');
    mkdirSync(shellDir, { recursive: true });
    writeFileSync(join(shellDir, 'powershell.exe'),
      '#!/bin/sh\nprintf \'{"profiles":[],"rules":[],"error":null}\\r\\n\'\n', { mode: 0o755 });

    // The service's network: a rendezvous server and a STUN server on loopback.
    const rendezvous = spawn(env.LINKRILL_RENDEZVOUS, ['--listen', '127.0.0.1:0'],
      { stdio: ['ignore', 'pipe', 'inherit'] });
    children.push(rendezvous);
    const [, rdvAddress, , rdvFingerprint] = (await firstLine(rendezvous)).split(' ');
    const stunPort = 20000 + Math.floor(Math.random() * 40000);
    const stun = spawn('turnserver', ['-n', '--stun-only', '-L', '127.0.0.1', '--listening-port', String(stunPort),
      '--no-cli', '--no-tls', '--no-dtls', '--pidfile', join(dir, 'turn.pid'), '--userdb', join(dir, 'turndb'),
      '--log-file', 'stdout'], { stdio: 'ignore' });
    children.push(stun);
    const stunAddress = `127.0.0.1:${stunPort}`;
    const network = {
      rendezvous_servers: [rdvAddress],
      signaling_pins: { [rdvAddress]: [rdvFingerprint] },
      require_signaling_pin: true,
      stun_servers: [stunAddress],
      prediction_stun_servers: [stunAddress],
      mapping_confirmation_stun_servers: [stunAddress],
    };
    mkdirSync(data, { mode: 0o755 });
    writeFileSync(join(data, 'config.json'), JSON.stringify(network));

    const socket = join(dir, 'sm.sock');
    manager = spawn(env.LINKRILL_SM_DAEMON, ['--socket', socket, '--state', join(dir, 'services.json'),
      '--env', `ProgramData=${dir}`, '--env', 'ASAN_OPTIONS=detect_leaks=0'], { stdio: ['ignore', 'ignore', 'inherit'] });
    children.push(manager);
    await until(() => existsSync(socket), 'the service manager');

    releases = await startReleaseServer(dir);
    const childEnv = {
      ...env,
      ProgramData: dir,
      ProgramFiles: join(dir, 'programs'),
      LINKRILL_SERVICE_MANAGER_SOCKET: socket,
      SystemRoot: join(dir, 'win'),
      CORBEL_TEST_CA: join(dir, 'tls', 'cert.pem'),
      CORBEL_TEST_PUBLIC_KEY: readFileSync(join(dir, 'tls', 'release.pub')).toString('base64'),
      CORBEL_TEST_UPDATE_SERVER: `https://127.0.0.1:${releases.address().port}/latest.json`,
    };
    delete childEnv.VANTREL_ELEVATOR;
    bridge = spawn(env.CORBEL_GUI_BRIDGE, [env.CORBEL_GUI], { stdio: ['pipe', 'pipe', 'inherit'], env: childEnv });
    children.push(bridge);
    const answers = answerLines(bridge);
    const url = await answers.next();
    assert.match(url, /^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{32}\/index\.html$/);
    // A control line of the bridge (count, delay, fail, emit), resolved with its answer line.
    control = (line) => {
      const answer = answers.next();
      bridge.stdin.write(`${line}\n`);
      return answer;
    };
    browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
    const context = await browser.newContext();
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(url).origin });
    return { dir, data, network, url, browser, context, control, stop };
  } catch (e) {
    await stop();
    throw e;
  }
}

// Once the service runs and is past any start or stop under way, and the
// page shows it running: a save or restart asked earlier would be refused.
export async function serviceSettled(page, { online = false } = {}) {
  const status = () => page.evaluate(() => host.invoke('svc_status', {}));
  await until(async () => {
    const st = await status();
    return st.running === true && st.pending !== true && (!online || st.online === true);
  }, `the service running${online ? ' and registered' : ''}`, 60000, async () => JSON.stringify(await status()));
  await page.waitForFunction(() => document.getElementById('run-badge').className === 'badge green', null,
    { timeout: 30000 });
}

// Adds a share through the page's folder dialog and waits until the page has
// dealt with it: every outcome of an add (saved, refused as a repeat, failed)
// shows a toast, and a save holds the page busy until its restart is over.
// Waiting for "not busy" alone may look before the add has even begun.
export async function addShareThroughDialog(page, path) {
  await page.evaluate(() => {
    window.__toastsShown = 0;
    if (!window.__toastWatch) {
      // A toast hiding after its time is no outcome.
      window.__toastWatch = new MutationObserver(() => {
        if (!document.getElementById('toast').hidden) window.__toastsShown += 1;
      });
      window.__toastWatch.observe(document.getElementById('toast'),
        { childList: true, characterData: true, subtree: true, attributes: true });
    }
  });
  await page.evaluate((p) => window.bridgeTest.answerDialog(p), path);
  await page.click('#btn-add-dir');
  await page.waitForFunction(() => window.__toastsShown > 0, null, { timeout: 30000 });
  await page.waitForSelector('body:not(.saving)', { timeout: 30000 });
}
