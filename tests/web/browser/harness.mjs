// What the browser tests stand on: boardsim with its web view as a child process, and
// Debian's Chromium, headless, driven by playwright-core from the page's npm install.
// Everything started here is stopped by the test that started it; every wait is bounded.

import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(`${process.env.WEB_NODE_MODULES}/`);
const { chromium } = require('playwright-core');

// The exit code by which ctest knows a test file as skipped.
export const kSkipped = 77;

// Chromium as CHROMIUM names it (the build finds Debian's /usr/bin/chromium). Without one
// the browser tests are skipped, saying so, except under CI (CI set), where setup-deps
// installs it and its absence is a failure.
export function chromiumOrSkip() {
  const path = process.env.CHROMIUM;
  if (path && !path.endsWith('NOTFOUND') && existsSync(path)) return path;
  const why = 'no Chromium: install Debian\'s chromium (scripts/setup-deps.sh) or set CHROMIUM';
  if (process.env.CI) throw new Error(`${why}; CI needs it for the browser tests`);
  console.log(`SKIPPED: ${why}`);
  process.exit(kSkipped);
}

// Starts boardsim with `--web 0` and `args`; resolves to { url, stop() } once the view
// listens (boardsim prints the port it picked). Its standard input stays open (and
// unused), as a terminal's would.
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

// Headless Chromium without its sandbox: the sandbox refuses to start as root (CI
// containers run as root), and the page it shows is our own on loopback.
export async function startBrowser() {
  return chromium.launch({
    executablePath: chromiumOrSkip(),
    headless: true,
    chromiumSandbox: false,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run'],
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
export function typeInConsole(page, keys) {
  return typeInTerminal(page, 'console-terminal', keys);
}

export function line(page, name) {
  return page.locator(`[data-line="${name}"]`);
}

// The text a terminal shows, as xterm's screen-reader mode gives it to assistive tools.
export function terminalText(page, id) {
  return page.locator(`#${id} .xterm-accessibility-tree`).innerText();
}

export async function waitForTerminal(page, id, text, timeout = 30000) {
  await page.waitForFunction(([i, t]) =>
    document.querySelector(`#${i} .xterm-accessibility-tree`)?.innerText.includes(t), [id, text], { timeout });
}

// Keys typed into one of the page's terminals.
export async function typeInTerminal(page, id, keys) {
  await page.locator(`#${id}`).click();
  await page.keyboard.type(keys);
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
