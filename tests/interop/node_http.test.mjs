// Node's http client against the server that harness.py runs: a HEAD request gets the head that
// the GET gets and nothing more, on a kept connection and on one the server closes.

import http from 'node:http';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { URL_BASE, httpCases } from './cases.mjs';

const TIMEOUT = 20_000;

function within(promise, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`no ${what} within ${TIMEOUT / 1000} s`)), TIMEOUT);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

/** One request. Errors seen on the request or its socket are kept, also those that come after
 *  the response: a parse error of bytes that follow a response is reported that late. */
function exchange(method, path, { agent, connection }) {
  const errors = [];
  const req = http.request(`${URL_BASE}${path}`, { method, agent, headers: { Connection: connection } });
  req.on('error', (error) => errors.push(error));
  const closed = new Promise((resolve) =>
    req.once('socket', (socket) => {
      socket.on('error', (error) => errors.push(error));
      socket.once('close', resolve);
    }),
  );
  const response = new Promise((resolve, reject) => {
    req.once('error', reject);
    req.once('response', (res) => {
      const chunks = [];
      res.on('data', (chunk) => chunks.push(chunk));
      res.on('error', reject);
      res.on('end', () => resolve({ status: res.statusCode, headers: res.rawHeaders, body: Buffer.concat(chunks) }));
    });
  });
  req.end();
  return {
    req,
    errors,
    response: within(response, `response to ${method} ${path}`),
    closed: () => within(closed, `close of the connection after ${method} ${path}`),
  };
}

function noErrors(exchange, what) {
  assert.deepEqual(exchange.errors.map((error) => `${error.code ?? ''} ${error.message}`), [], `errors of ${what}`);
}

for (const [path, body] of httpCases()) {
  const headers = (connection) => ['Connection', connection, 'Content-Length', String(body.length)];

  test(`HEAD ${path} then GET on one kept connection`, async () => {
    const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    try {
      const head = exchange('HEAD', path, { agent, connection: 'Keep-Alive' });
      const headResponse = await head.response;
      assert.equal(headResponse.status, 200, "HEAD's status");
      assert.deepEqual(headResponse.headers, headers('Keep-Alive'), "HEAD's headers");
      assert.equal(headResponse.body.length, 0, "HEAD's body");

      const get = exchange('GET', path, { agent, connection: 'Keep-Alive' });
      const getResponse = await get.response;
      noErrors(head, 'the HEAD');
      noErrors(get, 'the GET');
      assert.equal(getResponse.status, 200, "GET's status");
      assert.deepEqual(getResponse.headers, headers('Keep-Alive'), "GET's headers");
      assert.ok(getResponse.body.equals(body), `GET's body differs (${getResponse.body.length} bytes, want ${body.length})`);
      assert.equal(get.req.reusedSocket, true, "the GET went on the HEAD's connection");
    } finally {
      agent.destroy();
    }
  });

  test(`HEAD ${path} with Connection: Close`, async () => {
    const head = exchange('HEAD', path, { agent: false, connection: 'Close' });
    try {
      const response = await head.response;
      assert.equal(response.status, 200, "HEAD's status");
      assert.deepEqual(response.headers, headers('Close'), "HEAD's headers");
      assert.equal(response.body.length, 0, "HEAD's body");
      // Whatever the server sends until it closes must parse.
      await head.closed();
      noErrors(head, 'the HEAD');
    } finally {
      head.req.destroy();
    }
  });
}
