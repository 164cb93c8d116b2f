// What the browser tests share: Debian's Chromium found, the locked playwright-core loaded (and
// installed once when a fresh clone has none), a launch with the project's flags, and waiting.
// Each exits 77 (ctest's skip code here) when Chromium or playwright-core cannot be had.

import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const SKIP = 77;
const here = path.dirname(fileURLToPath(import.meta.url));
export const repo = path.resolve(here, '..', '..');

export function skip(why) {
  console.log(`SKIP: ${why}`);
  process.exit(SKIP);
}

export function findOnPath(name) {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    const candidate = path.join(dir, name);
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch {}
  }
  return null;
}

async function loadPlaywright() {
  try {
    return await import('playwright-core');
  } catch {}
  // A fresh clone has no node_modules: install the locked version once, from cache if it can.
  const npm = findOnPath('npm');
  if (!npm) {
    skip('playwright-core is not installed and npm is not on PATH');
  }
  console.log(`playwright-core missing: npm ci --prefix ${here}`);
  const result = spawnSync(npm, ['ci', '--prefix', here, '--no-audit', '--no-fund', '--prefer-offline'], {
    stdio: 'inherit',
    timeout: 90_000,
  });
  if (result.status !== 0) {
    skip(`playwright-core could not be installed (npm ci --prefix ${here} failed)`);
  }
  try {
    return await import('playwright-core');
  } catch (error) {
    skip(`playwright-core does not load after npm ci: ${error.message}`);
  }
}

/** Chromium from $CHROMIUM or PATH and Playwright's driver for it, or a skip; `binary`, the server
 *  under test, must be built. */
export async function chromiumOrSkip(binary) {
  const chromiumPath = process.env.CHROMIUM || findOnPath('chromium');
  if (!chromiumPath) {
    skip('no chromium on PATH and $CHROMIUM is not set (scripts/install-deps.sh browser installs it)');
  }
  try {
    fs.accessSync(chromiumPath, fs.constants.X_OK);
  } catch {
    skip(`$CHROMIUM is not an executable: ${chromiumPath}`);
  }
  if (!fs.existsSync(binary)) {
    skip(`server binary not built: ${binary}`);
  }
  const { chromium } = await loadPlaywright();
  return { chromium, chromiumPath };
}

/** Headless Chromium; its sandbox is off only as root, where Chromium refuses to start with it. */
export function launch({ chromium, chromiumPath }) {
  return chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    // Without the sandbox Playwright adds --no-sandbox; it gives a fresh --user-data-dir always.
    chromiumSandbox: process.getuid() !== 0,
    args: [
      '--headless',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** Polls `probe` until it returns a truthy value; fails after `timeout` ms. */
export async function waitFor(what, probe, timeout = 10_000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await probe();
    if (value) {
      return value;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out waiting for ${what}`);
    }
    await sleep(25);
  }
}
