// A Node WebSocket client against the server that harness.py runs: every message echoed as one
// text message with the same bytes.
//
//   node --test-force-exit [--experimental-websocket] websocket_echo.test.mjs builtin
//   node websocket_echo.test.mjs ws
//
// builtin is Node's own WebSocket, behind --experimental-websocket on Node 20. It cannot drop a
// connection, and the server never completes a closing handshake, so only --test-force-exit
// lets the process end once the tests are done. ws is the ws package (package.json here, `npm
// ci`). Exits 77 (ctest's skip code here) when the client cannot be had.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { FRAGMENTED_SIZE, FRAGMENT_BYTES, WS_MESSAGES, WS_URL, pieces, text } from './cases.mjs';

const SKIP = 77;
const TIMEOUT = 10_000;
const client = process.argv[2];

function skip(why) {
  console.log(`SKIP: ${why}`);
  process.exit(SKIP);
}

if (client === 'builtin') {
  if (typeof globalThis.WebSocket !== 'function') {
    skip(`no built-in WebSocket in this Node (${process.version}) with flags [${process.execArgv.join(' ')}]`);
  }
  if (!process.execArgv.includes('--test-force-exit')) {
    console.error('builtin needs node --test-force-exit');
    process.exit(2);
  }
}
let WsPackage;
if (client === 'ws') {
  try {
    WsPackage = (await import('ws')).WebSocket;
  } catch (error) {
    skip(`the ws package does not load (make test-deps runs npm ci here): ${error.message}`);
  }
} else if (client !== 'builtin') {
  console.error('usage: websocket_echo.test.mjs builtin|ws');
  process.exit(2);
}

/** One client connection: its messages in arrival order, as { text, binary }. */
class Connection {
  constructor(url) {
    this.queue = [];
    this.waiters = [];
    this.failure = null;
    if (client === 'builtin') {
      this.socket = new WebSocket(url);
      this.socket.binaryType = 'arraybuffer';
      this.socket.addEventListener('message', ({ data }) =>
        this.arrived(typeof data === 'string' ? { text: data, binary: false } : { text: Buffer.from(data).toString(), binary: true }),
      );
      this.socket.addEventListener('error', (event) => this.failed(new Error(`WebSocket error: ${event.message ?? event.type}`)));
      this.socket.addEventListener('close', ({ code }) => this.failed(new Error(`connection closed, code ${code}`)));
    } else {
      this.socket = new WsPackage(url);
      this.socket.on('message', (data, binary) => this.arrived({ text: data.toString(), binary }));
      this.socket.on('error', (error) => this.failed(error));
      this.socket.on('close', (code) => this.failed(new Error(`connection closed, code ${code}`)));
    }
    this.opened = within(
      new Promise((resolve, reject) => {
        this.onOpen = resolve;
        this.onFail = reject;
      }),
      'handshake response',
    );
    const open = () => this.onOpen();
    if (client === 'builtin') {
      this.socket.addEventListener('open', open);
    } else {
      this.socket.on('open', open);
    }
  }

  arrived(message) {
    const waiter = this.waiters.shift();
    if (waiter) {
      waiter.resolve(message);
    } else {
      this.queue.push(message);
    }
  }

  failed(error) {
    this.failure ??= error;
    this.onFail?.(error);
    for (const waiter of this.waiters.splice(0)) {
      waiter.reject(error);
    }
  }

  /** `fin: false` sends a fragment of a message (ws only). */
  send(payload, { binary = false, fin = true } = {}) {
    const data = binary ? Buffer.from(payload) : payload;
    if (client === 'builtin') {
      this.socket.send(data);
    } else {
      this.socket.send(data, { binary, fin });
    }
  }

  next() {
    if (this.queue.length > 0) {
      return Promise.resolve(this.queue.shift());
    }
    if (this.failure) {
      return Promise.reject(this.failure);
    }
    return within(new Promise((resolve, reject) => this.waiters.push({ resolve, reject })), 'echo');
  }

  /** Drops the connection: the server sends no close frame, so a closing handshake would never
   *  end. The built-in client has no terminate(): --test-force-exit ends it. */
  end() {
    if (client === 'ws') {
      this.socket.terminate();
    } else if (this.socket.readyState === WebSocket.CONNECTING) {
      this.socket.close();
    }
  }
}

function within(promise, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`no ${what} within ${TIMEOUT / 1000} s`)), TIMEOUT);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

const connections = [];
function connect() {
  const connection = new Connection(WS_URL);
  connections.push(connection);
  return connection;
}

after(() => connections.forEach((connection) => connection.end()));

describe(`${client}: messages on one connection`, () => {
  let shared;
  before(async () => {
    shared = connect();
    await shared.opened;
  });

  for (const { name, binary, payload } of WS_MESSAGES) {
    test(`${name} echoed as text`, async () => {
      shared.send(payload, { binary });
      const echo = await shared.next();
      assert.equal(echo.binary, false, 'the echo is a text message');
      assert.equal(echo.text, payload);
    });
  }
});

test(
  `${client}: a ${FRAGMENTED_SIZE}-byte message sent in fragments of at most ${FRAGMENT_BYTES} bytes echoed as one`,
  { skip: client === 'builtin' && 'the built-in WebSocket cannot fragment a message' },
  async () => {
    const message = text(FRAGMENTED_SIZE);
    const fragments = pieces(message, FRAGMENT_BYTES);
    const connection = connect();
    await connection.opened;
    fragments.forEach((fragment, i) => connection.send(fragment, { fin: i === fragments.length - 1 }));
    const echo = await connection.next();
    assert.equal(echo.binary, false, 'the echo is a text message');
    assert.ok(
      echo.text === message,
      `echo of ${Buffer.byteLength(echo.text)} bytes differs from the message sent in ${fragments.length} frames`,
    );
  },
);
