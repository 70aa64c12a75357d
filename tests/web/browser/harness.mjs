// What the browser tests stand on: boardsim with its web view as a child process, and
// Debian's Chromium, headless, driven by playwright-core from the page's npm install.
// Everything started here is stopped by the test that started it; every wait is bounded.

import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';

const require = createRequire(`${process.env.WEB_NODE_MODULES}/`);
const { chromium } = require('playwright-core');

// Starts boardsim with `--web 0` and `args`; resolves to { url, stop() } once the view
// listens. Its standard input stays open (and unused), as a terminal's would.
export async function startBoardsim(args = []) {
  const child = spawn(process.env.BOARDSIM, ['--web', '0', '--time-limit', '300', ...args], {
    stdio: ['pipe', 'ignore', 'pipe'],
  });
  let stderr = '';
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`boardsim did not start: ${stderr}`)), 30000);
    child.stderr.on('data', (chunk) => {
      stderr += chunk;
      const m = /open (http:\/\/127\.0\.0\.1:\d+\/)/.exec(stderr);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.on('exit', (code) => reject(new Error(`boardsim ended (${code}): ${stderr}`)));
  });
  const stop = () =>
    new Promise((resolve) => {
      if (child.exitCode !== null || child.signalCode !== null) return resolve();
      const kill = setTimeout(() => child.kill('SIGKILL'), 10000);
      child.once('exit', () => {
        clearTimeout(kill);
        resolve();
      });
      child.kill('SIGTERM');
    });
  return { url, stop, stderr: () => stderr };
}

export async function startBrowser() {
  if (!process.env.CHROMIUM || process.env.CHROMIUM.endsWith('NOTFOUND'))
    throw new Error('no Chromium found: install Debian\'s chromium (scripts/setup-deps.sh) or set CHROMIUM');
  return chromium.launch({
    executablePath: process.env.CHROMIUM,
    args: ['--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run'],
  });
}

// A page on the view, connected, with the menu on its console.
export async function openView(browser, url) {
  const page = await browser.newPage({ viewport: { width: 1600, height: 1000 } });
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(url);
  await page.locator('#connection[data-state="connected"]').waitFor({ timeout: 30000 });
  await waitForConsole(page, '8) Talk to UART1');
  page.errors = errors;
  return page;
}

// The console's text (the transcript assistive tools read).
export function consoleText(page) {
  return page.locator('#console-text').textContent();
}

export async function waitForConsole(page, text, timeout = 30000) {
  await page.waitForFunction((t) => document.getElementById('console-text').textContent.includes(t), text, { timeout });
}

// Keys typed into the page's console terminal, as a person would.
export async function typeInConsole(page, keys) {
  await page.locator('#console-terminal').click();
  await page.keyboard.type(keys);
}

export function line(page, name) {
  return page.locator(`[data-line="${name}"]`);
}

// Polls `probe` until it returns something truthy; that value, or an error after `timeout` ms.
export async function eventually(probe, what, timeout = 30000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`not seen within ${timeout} ms: ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}
