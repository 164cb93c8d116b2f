// The built server in a real headless Chromium: the echo page round trip, and the site page's
// script on a real visibility change. Starts the binary on port 8080 in a temporary working
// directory holding a copy of www/, and stops it with a key press on its stdin pipe.
//
// Exits 77 (ctest's skip code here) when Chromium or playwright-core cannot be had.

import { spawn } from 'node:child_process';
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

import { chromiumOrSkip, launch, repo, waitFor } from './browser_support.mjs';

const PORT = 8080;
const ORIGIN = `http://127.0.0.1:${PORT}`;
const binary = process.env.ORVANE_BINARY || path.join(repo, 'build', 'orvane');
const browserKit = await chromiumOrSkip(binary);

function canConnect(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

/** The server binary as a child process, stdin a pipe it reads key presses from. */
class Server {
  constructor() {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvane-browser-'));
    fs.cpSync(path.join(repo, 'www'), path.join(this.dir, 'www'), { recursive: true });
    this.stdout = '';
    this.stderr = '';
    this.exited = null;
  }

  async start() {
    if (await canConnect(PORT)) {
      throw new Error(`port ${PORT} is already in use by another process`);
    }
    this.child = spawn(binary, [], { cwd: this.dir, stdio: ['pipe', 'pipe', 'pipe'] });
    this.child.stdout.on('data', (chunk) => (this.stdout += chunk.toString('latin1')));
    this.child.stderr.on('data', (chunk) => (this.stderr += chunk.toString()));
    this.exitPromise = new Promise((resolve) =>
      this.child.once('exit', (code, signal) => resolve((this.exited = { code, signal }))),
    );
    await waitFor('the server to listen', async () => {
      if (this.exited) {
        throw new Error(`server exited early (${JSON.stringify(this.exited)}): ${this.stderr}`);
      }
      return canConnect(PORT);
    });
    // Make sure the listener is ours, not a stray server's.
    const served = await (await fetch(`${ORIGIN}/echo.html`)).text();
    assert.equal(served, fs.readFileSync(path.join(this.dir, 'www', 'echo.html'), 'utf8'));
  }

  async stop() {
    if (!this.child || this.exited) {
      return;
    }
    this.child.stdin.end('q');
    // The main loop looks at the console once a second; the tear-down may take up to 3 s more.
    // The timer is cleared once it exits: a pending one would hold the test process that long.
    let timer;
    const limit = new Promise((resolve) => (timer = setTimeout(resolve, 20_000, null)));
    const done = await Promise.race([this.exitPromise, limit]);
    clearTimeout(timer);
    if (!done) {
      this.child.kill('SIGKILL');
      await this.exitPromise;
      throw new Error('server did not stop on a key press');
    }
  }

  cleanup() {
    if (this.child && !this.exited) {
      this.child.kill('SIGKILL');
    }
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

const server = new Server();
let browser;
process.on('exit', () => server.cleanup());

before(async () => {
  await server.start();
  browser = await launch(browserKit);
});

after(async () => {
  try {
    await browser?.close();
  } finally {
    await server.stop();
    server.cleanup();
  }
});

test('echo page shows every message echoed back', async () => {
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    await page.goto(`${ORIGIN}/echo.html`);
    await page.locator('#status', { hasText: 'Connected' }).waitFor();

    const messages = ['hello', 'second message', 'héllo ✓ ünïcode'];
    for (const [i, message] of messages.entries()) {
      await page.fill('#message', message);
      if (i % 2 === 0) {
        await page.press('#message', 'Enter');
      } else {
        await page.click('#send');
      }
      await page.locator('#echoes li').nth(i).waitFor();
      assert.equal(await page.locator('#echoes li .echo').nth(i).textContent(), message);
      assert.equal(await page.inputValue('#message'), '', 'the field is cleared after sending');
    }
    assert.equal(await page.locator('#echoes li').count(), messages.length);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'message');

    // Each message was traced by the server as it arrived, in order.
    const expected = messages
      .map((m) => `frame enter of type:1\npayload is:${Buffer.from(m).toString('latin1')}\n`)
      .join('');
    await waitFor('the trace', () => server.stdout.includes(expected));
  } finally {
    await context.close();
  }
});

// Browsers send every message as one frame, whatever its size: each comes back whole and in
// order, and one byte past the limit gets close status 1009.
test('messages of any size up to the limit come back from a browser', async () => {
  const sizes = [1024, 64 * 1024, 1 << 20, 16 << 20];
  const pattern = (index, size) => {
    const unit = `${index}abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ`;
    return unit.repeat(Math.ceil(size / unit.length)).slice(0, size);
  };
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    await page.goto(`${ORIGIN}/echo.html`);
    const outcome = await page.evaluate(
      async ({ sizes, pattern }) => {
        const make = new Function(`return (${pattern})`)();
        const socket = new WebSocket(`ws://${location.host}/`);
        const events = [];
        let wake = () => {};
        const next = () => new Promise((resolve) => (events.length ? resolve() : (wake = resolve)));
        for (const kind of ['open', 'message', 'close']) {
          socket.addEventListener(kind, (event) => {
            events.push(event);
            wake();
          });
        }
        await next();
        if (events.shift().type !== 'open') {
          return { error: 'the socket did not open' };
        }
        const echoed = [];
        for (const [index, size] of sizes.entries()) {
          const sent = make(index, size);
          socket.send(sent);
          await next();
          const event = events.shift();
          echoed.push(event.type === 'message' && event.data === sent ? size : `${event.type} ${size}`);
        }
        socket.send(make(9, (16 << 20) + 1));
        await next();
        const last = events.shift();
        return { echoed, closeCode: last.type === 'close' ? last.code : last.type };
      },
      { sizes, pattern: pattern.toString() },
    );
    assert.deepEqual(outcome, { echoed: sizes, closeCode: 1009 });
    const expected = sizes
      .map((size, index) => `frame enter of type:1\npayload is:${pattern(index, size)}\n`)
      .join('');
    await waitFor('the trace', () => server.stdout.includes(expected));
  } finally {
    await context.close();
  }
});

// Playwright turns on focus emulation for every page it attaches to, and that keeps the page
// visible whatever happens to its tab. So the site page goes in a tab of the browser's own
// default context, which Playwright leaves alone, driven over a session of our own.
class CdpTab {
  static async open(browser, url) {
    const cdp = await browser.newBrowserCDPSession();
    const { targetId } = await cdp.send('Target.createTarget', { url: 'about:blank' });
    const { sessionId } = await cdp.send('Target.attachToTarget', { targetId, flatten: false });
    const tab = new CdpTab(cdp, targetId, sessionId);
    await tab.call('Page.enable');
    await tab.call('Runtime.enable');
    await tab.call('Page.navigate', { url });
    // Evaluations fail while the navigation swaps the document: keep asking.
    await waitFor('the site page to load', async () =>
      (await tab.evaluate('document.readyState + " " + location.href').catch(() => '')) === `complete ${url}`,
    );
    return tab;
  }

  constructor(cdp, targetId, sessionId) {
    this.cdp = cdp;
    this.targetId = targetId;
    this.sessionId = sessionId;
    this.nextId = 0;
    this.pending = new Map();
    this.dialogs = [];
    cdp.on('Target.receivedMessageFromTarget', (event) => {
      if (event.sessionId !== sessionId) {
        return;
      }
      const message = JSON.parse(event.message);
      if (message.id !== undefined && this.pending.has(message.id)) {
        this.pending.get(message.id)(message);
        this.pending.delete(message.id);
      } else if (message.method === 'Page.javascriptDialogOpening') {
        this.dialogs.push({ type: message.params.type, message: message.params.message });
        void this.call('Page.handleJavaScriptDialog', { accept: true });
      }
    });
  }

  async call(method, params = {}) {
    const id = ++this.nextId;
    const reply = new Promise((resolve) => this.pending.set(id, resolve));
    await this.cdp.send('Target.sendMessageToTarget', {
      sessionId: this.sessionId,
      message: JSON.stringify({ id, method, params }),
    });
    const message = await reply;
    if (message.error) {
      throw new Error(`${method}: ${message.error.message}`);
    }
    return message.result;
  }

  async evaluate(expression) {
    return (await this.call('Runtime.evaluate', { expression, returnByValue: true })).result.value;
  }

  async activate() {
    await this.cdp.send('Target.activateTarget', { targetId: this.targetId });
  }

  /** Waits until the page reports `state`. A dialog opened on the way blocks the page until it
   *  is answered, so once the state is seen every dialog of that change has been recorded. */
  async waitForVisibility(state) {
    await waitFor(`visibilityState ${state}`, async () => (await this.evaluate('document.visibilityState')) === state);
  }
}

test('site page alerts once, the first time it is hidden', async () => {
  const cdp = await browser.newBrowserCDPSession();
  const site = await CdpTab.open(browser, `${ORIGIN}/`);
  await site.waitForVisibility('visible');
  assert.deepEqual(site.dialogs, []);

  // Another tab in the same window hides the site page.
  const { targetId: other } = await cdp.send('Target.createTarget', { url: 'about:blank' });
  await site.waitForVisibility('hidden');
  assert.deepEqual(site.dialogs, [{ type: 'alert', message: 'Blocked once' }]);

  await site.activate();
  await site.waitForVisibility('visible');
  await cdp.send('Target.activateTarget', { targetId: other });
  await site.waitForVisibility('hidden');
  assert.equal(site.dialogs.length, 1, 'no second alert');

  await cdp.send('Target.closeTarget', { targetId: other });
  await cdp.send('Target.closeTarget', { targetId: site.targetId });
});
