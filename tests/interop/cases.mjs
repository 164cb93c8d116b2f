// What the Node clients send and expect to see; harness.py runs them with the server up.

import fs from 'node:fs';
import path from 'node:path';

export const URL_BASE = process.env.ORVANE_URL || 'http://127.0.0.1:8080';
export const WS_URL = process.env.ORVANE_WS_URL || 'ws://127.0.0.1:8080/';
export const WWW = process.env.ORVANE_WWW || 'www';

export const SITE_PAGE = Buffer.from(
  '<html><script>var blocked = false; document.addEventListener("visibilitychange", ' +
    "function() { if (!blocked && document.hidden) {blocked = true;alert('Blocked once');}});" +
    '</script></html>',
);
export const NOT_FOUND_PAGE = Buffer.from('<html>404 :(</html>');

/** [path, body of its GET]. big.bin is past the size up to which a body is copied behind its
 *  head, so both ways of sending a response are covered. */
export function httpCases() {
  return [
    ['/hello.txt', fs.readFileSync(path.join(WWW, 'hello.txt'))],
    ['/big.bin', fs.readFileSync(path.join(WWW, 'big.bin'))],
    ['/', SITE_PAGE],
    ['/nothing', NOT_FOUND_PAGE],
  ];
}

/** Valid UTF-8 of exactly `size` bytes, with two- and three-byte characters where it fits. */
export function text(size) {
  const alphabet = [...'é✓-0123456789abcdefghijklmnopqrstuvwxyz'];
  let out = '';
  let used = 0;
  for (let i = 0; ; ++i) {
    const ch = alphabet[i % alphabet.length];
    const n = Buffer.byteLength(ch);
    if (used + n > size) {
      break;
    }
    out += ch;
    used += n;
  }
  return out + '.'.repeat(size - used);
}

/** `message` cut at character boundaries into pieces of at most `maxBytes` UTF-8 bytes. */
export function pieces(message, maxBytes) {
  const out = [];
  let piece = '';
  let used = 0;
  for (const ch of message) {
    const n = Buffer.byteLength(ch);
    if (used + n > maxBytes) {
      out.push(piece);
      piece = '';
      used = 0;
    }
    piece += ch;
    used += n;
  }
  out.push(piece);
  return out;
}

// Payload lengths around the frame header's length forms, and single frames far larger than the
// server's 1024-byte read passes, as clients send them. A binary message comes back as text, same
// bytes.
export const WS_MESSAGES = [
  { name: 'text 1 byte', binary: false, payload: text(1) },
  { name: 'text 125 bytes, the largest 7-bit length', binary: false, payload: text(125) },
  { name: 'text 126 bytes, the smallest 16-bit length', binary: false, payload: text(126) },
  { name: 'text 1017 bytes, past one read pass', binary: false, payload: text(1017) },
  { name: 'binary 200 bytes', binary: true, payload: text(200) },
  { name: 'text 100 KB in one frame', binary: false, payload: text(100_000) },
  { name: 'binary 1 MiB in one frame', binary: true, payload: text(1 << 20) },
];
// Past the 16-bit length too, so the echo needs the 64-bit one.
export const FRAGMENTED_SIZE = 70_000;
export const FRAGMENT_BYTES = 1000;
