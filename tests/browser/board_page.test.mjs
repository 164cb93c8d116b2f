// The message board (examples/board) in a real headless Chromium: its page loads its module
// script and its style sheet, each with its type and no console error, and a post made with the
// form in one page appears live in a second page, once. The board runs on a port it chooses,
// serving examples/board/www, and is stopped with a byte on its stdin pipe.
//
// Exits 77 (ctest's skip code here) when Chromium or playwright-core cannot be had.

import { spawn } from 'node:child_process';
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';

import { chromiumOrSkip, launch, repo, waitFor } from './browser_support.mjs';

const binary = process.env.ORVANE_BOARD || path.join(repo, 'build', 'tests', 'examples', 'board', 'board');
const www = path.join(repo, 'examples', 'board', 'www');
const browserKit = await chromiumOrSkip(binary);

/** The board binary as a child process, on the port it announces. */
class Board {
  async start() {
    this.stderr = '';
    this.child = spawn(binary, ['0', www], { stdio: ['pipe', 'pipe', 'pipe'] });
    this.child.stderr.on('data', (chunk) => (this.stderr += chunk.toString()));
    this.exitPromise = new Promise((resolve) =>
      this.child.once('exit', (code, signal) => resolve((this.exited = { code, signal }))),
    );
    let announced = '';
    this.child.stdout.on('data', (chunk) => (announced += chunk.toString()));
    const found = await waitFor('the board to announce its address', () => {
      if (this.exited) {
        throw new Error(`the board exited early (${JSON.stringify(this.exited)}): ${this.stderr}`);
      }
      return announced.match(/http:\/\/127\.0\.0\.1:(\d+)\//);
    }, 30_000);
    this.origin = `http://127.0.0.1:${found[1]}`;
  }

  async stop() {
    if (!this.child || this.exited) {
      return;
    }
    this.child.stdin.end('q');
    let timer;
    const limit = new Promise((resolve) => (timer = setTimeout(resolve, 30_000, null)));
    const done = await Promise.race([this.exitPromise, limit]);
    clearTimeout(timer);
    if (!done) {
      this.child.kill('SIGKILL');
      throw new Error('the board did not stop on a key press');
    }
    assert.equal(done.code, 0, `the board stopped with ${JSON.stringify(done)}: ${this.stderr}`);
  }
}

const board = new Board();
let browser;
process.on('exit', () => board.child && !board.exited && board.child.kill('SIGKILL'));

before(async () => {
  await board.start();
  browser = await launch(browserKit);
});

after(async () => {
  try {
    await browser?.close();
  } finally {
    await board.stop();
  }
});

/** A page of its own context at the board, with what its console and loads reported. */
async function openBoard() {
  const context = await browser.newContext();
  const page = await context.newPage();
  const report = { problems: [], types: new Map() };
  page.on('console', (message) => {
    if (message.type() === 'error' || message.type() === 'warning') {
      report.problems.push(`${message.type()}: ${message.text()}`);
    }
  });
  page.on('pageerror', (error) => report.problems.push(`page error: ${error.message}`));
  page.on('requestfailed', (request) => report.problems.push(`failed: ${request.url()}`));
  page.on('response', (response) => {
    report.types.set(new URL(response.url()).pathname, response.headers()['content-type']);
  });
  await page.goto(`${board.origin}/`);
  // The module script has run, its socket is open and the messages so far are loaded.
  await page.locator('#status', { hasText: 'Live' }).waitFor({ timeout: 30_000 });
  return { context, page, report };
}

test('the page loads its module script and style sheet with their types', async () => {
  const { context, page, report } = await openBoard();
  try {
    assert.deepEqual(report.problems, []);
    assert.equal(report.types.get('/'), 'text/html; charset=utf-8');
    assert.equal(report.types.get('/app.js'), 'text/javascript; charset=utf-8');
    assert.equal(report.types.get('/style.css'), 'text/css; charset=utf-8');
    const button = await page.evaluate(() => getComputedStyle(document.querySelector('#send')).backgroundColor);
    assert.equal(button, 'rgb(47, 111, 223)', 'the style sheet applies');
  } finally {
    await context.close();
  }
});

test('a post made with the form in one page appears live in another, once', async () => {
  // One stored before either page opens: both list it.
  const before = await fetch(`${board.origin}/api/messages`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ author: 'earlier', text: 'stored before the pages' }),
  });
  assert.equal(before.status, 201);

  const writer = await openBoard();
  const reader = await openBoard();
  try {
    for (const { page } of [writer, reader]) {
      await page.locator('#messages li', { hasText: 'stored before the pages' }).waitFor();
    }
    const text = 'hello from the first page ✓ <b>not bold</b>';
    await writer.page.fill('#author', 'Ada');
    await writer.page.fill('#text', text);
    await writer.page.click('#send');

    const seen = reader.page.locator('#messages li', { hasText: text });
    await seen.waitFor({ timeout: 30_000 });
    assert.equal(await seen.locator('.author').textContent(), 'Ada');
    assert.equal(await seen.locator('.text').textContent(), text, 'shown as text, not markup');
    assert.equal(await reader.page.locator('#messages li b').count(), 0);

    // The writer has it from its answer and from the socket: shown once all the same.
    const own = writer.page.locator('#messages li', { hasText: text });
    await own.waitFor();
    assert.equal(await writer.page.inputValue('#text'), '', 'the field is cleared after posting');
    const id = Number(await own.getAttribute('data-id'));
    // A later message drives both pages past this one: by then each has all it will show of it.
    await fetch(`${board.origin}/api/messages`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ author: 'later', text: 'after it' }),
    });
    for (const { page, report } of [writer, reader]) {
      await page.locator('#messages li', { hasText: 'after it' }).waitFor({ timeout: 30_000 });
      assert.equal(await page.locator(`#messages li[data-id="${id}"]`).count(), 1);
      const ids = await page.locator('#messages li').evaluateAll((items) => items.map((item) => Number(item.dataset.id)));
      assert.deepEqual(ids, [...ids].sort((a, b) => b - a), 'newest first');
      assert.deepEqual(report.problems, []);
    }
  } finally {
    await writer.context.close();
    await reader.context.close();
  }
});
