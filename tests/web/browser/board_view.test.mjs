// The web view in a real browser, used as a person at the bench would: watching the LEDs
// through a reset, typing menu keys into the page's terminal, turning the board with the
// sliders, pulling the card, and two pages on one board.

import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import {
  chromiumOrSkip, consoleText, eventually, line, openView, startBoardsim, startBrowser, terminalText,
  typeInConsole, typeInTerminal, waitForConsole, waitForTerminal,
} from './harness.mjs';

chromiumOrSkip();

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser?.close(); });

// A fresh board for each test, stopped whatever the test's end.
async function withBoard(fn, args = []) {
  const board = await startBoardsim(args);
  try {
    await fn(board);
  } finally {
    await board.stop();
  }
}

const kMenuEnd = '8) Talk to UART1 (press ^s to exit)';
// True once the console ends with the menu, waiting for a key.
const menuIsLast = (page) => async () => (await consoleText(page)).trimEnd().endsWith(kMenuEnd);

test('the LEDs follow the blink pattern of the boot', { timeout: 120000 }, () => withBoard(async (board) => {
  const page = await openView(browser, board.url);
  // Every data-level the three LED lines take, in order, from the reset on. A record
  // holds the value before its change; the value after it is the next record's (of the
  // same line) or, for the last one, the value now.
  await page.evaluate(() => {
    window.ledChanges = [];
    const observer = new MutationObserver((records) => {
      for (const r of records) window.ledChanges.push([r.target, r.oldValue]);
    });
    for (const name of ['led0', 'led1', 'led2'])
      observer.observe(document.querySelector(`[data-line="${name}"]`),
        { attributes: true, attributeFilter: ['data-level'], attributeOldValue: true });
    window.ledLevels = () => window.ledChanges.map(([target], i) => {
      const next = window.ledChanges.slice(i + 1).find(([t]) => t === target);
      return `${target.dataset.line}=${next ? next[1] : target.dataset.level}`;
    });
  });
  await page.locator('#reset').click();
  // The menu lights all three (the firmware's config_menu); the boot ends there.
  const blink = [];
  for (let pass = 0; pass < 5; pass++)
    for (const led of ['led0', 'led1', 'led2']) blink.push(`${led}=0`, `${led}=1`);
  const expected = ['led0=1', 'led1=1', 'led2=1', ...blink, 'led0=0', 'led1=0', 'led2=0'];
  await page.waitForFunction((n) => window.ledChanges.length >= n, expected.length, { timeout: 60000 });
  await page.waitForTimeout(300);  // nothing more follows
  assert.deepEqual(await page.evaluate(() => window.ledLevels()), expected);
  // And the page shows them lit (active low, driven).
  for (const i of [0, 1, 2]) assert.equal(await page.locator(`#led-${i}`).getAttribute('data-lit'), 'true');
  assert.deepEqual(page.errors, []);
}));

test('typing 6 in the page\'s terminal switches GPS power on in the view', { timeout: 120000 }, () => withBoard(async (board) => {
  const page = await openView(browser, board.url);
  assert.equal(await line(page, 'gps_power').getAttribute('data-level'), '0');
  await typeInConsole(page, '6');
  await page.locator('[data-line="gps_power"][data-level="1"]').waitFor({ timeout: 30000 });
  await page.locator('#gps-power[data-on="true"]').waitFor({ timeout: 30000 });
  await waitForConsole(page, '6) Toggle EM-408 power, currently on');
  // What the terminal shows is there for a screen reader too.
  await waitForTerminal(page, 'console-terminal', 'currently on');
  // A new position for the receiver shows in the view.
  await page.locator('#gps-lat').fill('-33.8568');
  await page.locator('#gps-lon').fill('151.2153');
  await page.locator('#gps-fix-form button').click();
  await page.locator('#gps-source', { hasText: '33.8568° S, 151.2153° E' }).waitFor({ timeout: 30000 });
  assert.deepEqual(page.errors, []);
}));

test('moving the X slider changes the x values of menu item 1', { timeout: 120000 }, () => withBoard(async (board) => {
  const page = await openView(browser, board.url);
  // The readings of item 1, complete lines only.
  const readings = async () => [...(await consoleText(page)).matchAll(/x = (-?\d+)\ty = (-?\d+)\tz = (-?\d+)\n/g)]
    .map((m) => m.slice(1).map(Number));
  await typeInConsole(page, '1');
  const flat = await eventually(async () => (await readings()).at(-1), 'a reading of item 1');
  await page.locator('#accel-x').fill('1');
  // Readings from then on show the new x; y and z stay.
  const tilted = await eventually(async () => (await readings()).find((r) => r[0] > flat[0] + 100),
    `x above ${flat[0] + 100}`);
  assert.equal(tilted[1], flat[1]);
  assert.equal(tilted[2], flat[2]);
  assert.equal(await page.locator('#axes-state').textContent(), '(menu item 1 running)');
  // The chart plots the readings as they come: its last point is the tilted reading.
  await page.locator(`#axes-chart[data-last="${tilted.join(',')}"]`).waitFor({ timeout: 30000 });
  assert.ok(Number(await page.locator('#axes-chart').getAttribute('data-points')) > 10);
  assert.equal(await page.locator('#axes-chart canvas').count() > 0, true, 'uPlot drew the chart');
  // A space ends item 1; the menu comes back.
  await typeInConsole(page, ' ');
  await eventually(menuIsLast(page), 'the menu after item 1');
  assert.deepEqual(page.errors, []);
}));

test('removing the card and pressing 4 gives Failed; inserting it, Success', { timeout: 120000 }, () => withBoard(async (board) => {
  const page = await openView(browser, board.url);
  await page.locator('#card-remove').click();
  await page.locator('#card-state[data-state="empty"]').waitFor({ timeout: 30000 });
  await typeInConsole(page, '4');
  await waitForConsole(page, 'Failed\n');
  await page.locator('#card-insert').click();
  await page.locator('#card-state:not([data-state="empty"])').waitFor({ timeout: 30000 });
  await typeInConsole(page, '4');
  await waitForConsole(page, 'Success\n');
  await page.locator('#card-state[data-state="present"]').waitFor({ timeout: 30000 });
  for (const counter of ['#card-commands', '#card-blocks-read', '#card-spi-bytes'])
    assert.ok(Number(await page.locator(counter).textContent()) >= 1, `${counter} counted the card's work`);
  assert.equal(await page.locator('#card-blocks-written').textContent(), '0');
  assert.deepEqual(page.errors, []);
}));

test('two pages at once both follow the board, and either drives it', { timeout: 120000 }, () => withBoard(async (board) => {
  const first = await openView(browser, board.url);
  const second = await openView(browser, board.url);
  await typeInConsole(first, '6');
  for (const page of [first, second]) await page.locator('[data-line="gps_power"][data-level="1"]').waitFor({ timeout: 30000 });
  await typeInConsole(second, '6');
  for (const page of [first, second]) await page.locator('[data-line="gps_power"][data-level="0"]').waitFor({ timeout: 30000 });
  await second.locator('#accel-y').fill('-0.5');
  await first.waitForFunction(() => document.getElementById('accel-y').value === '-0.5', null, { timeout: 30000 });
  for (const page of [first, second]) assert.deepEqual(page.errors, []);
}));

// The value change dump as boardsim wrote it: the named lines (pN_M are the unnamed
// ones) and each one's last value.
function vcdLevels(text) {
  const names = new Map();
  for (const m of text.matchAll(/\$var wire 1 (\S+) (\S+) \$end/g)) names.set(m[1], m[2]);
  const levels = new Map();
  for (const m of text.matchAll(/^([01])(\S+)$/gm)) if (names.has(m[2])) levels.set(names.get(m[2]), m[1]);
  return new Map([...levels].filter(([name]) => !/^p\d_\d+$/.test(name)));
}

test('every board line is in the view by its VCD name, at its level', { timeout: 120000 }, async () => {
  const dir = mkdtempSync(join(tmpdir(), 'web-lines-'));
  try {
    const vcd = join(dir, 'board.vcd');
    await withBoard(async (board) => {
      const page = await openView(browser, board.url);
      // The menu waits for a key: no line moves any more.
      const shown = await page.$$eval('[data-line]', (rows) => rows.map((r) => [r.dataset.line, r.dataset.level]));
      await board.stop();
      const dumped = vcdLevels(readFileSync(vcd, 'utf8'));
      assert.ok(dumped.size >= 15, `the dump names the board's lines: ${[...dumped.keys()]}`);
      assert.deepEqual(new Map(shown), dumped);
      assert.deepEqual(page.errors, []);
    }, ['--vcd', vcd]);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test('the board panel follows the menu: multiplexer, range, cell pulse', { timeout: 120000 }, () => withBoard(async (board) => {
  const page = await openView(browser, board.url);
  assert.equal(await page.locator('#mux').getAttribute('data-channel'), '0');
  assert.equal(await page.locator('#range').textContent(), '1.5 g');
  await typeInConsole(page, '3');
  await page.locator('#mux[data-channel="1"]', { hasText: 'cell' }).waitFor({ timeout: 30000 });
  await waitForConsole(page, 'currently cell');
  await typeInConsole(page, '2');
  await page.locator('#range', { hasText: '6 g' }).waitFor({ timeout: 30000 });
  // The cell module's power pulse: the line goes up and down, the view tells when.
  await page.evaluate(() => {
    window.pulseLevels = [];
    new MutationObserver(() => window.pulseLevels.push(document.querySelector('[data-line="cell_pulse"]').dataset.level))
      .observe(document.querySelector('[data-line="cell_pulse"]'), { attributes: true, attributeFilter: ['data-level'] });
  });
  await typeInConsole(page, '7');
  await waitForConsole(page, '...Sent...');
  await page.locator('#cell', { hasText: 'last pulse' }).waitFor({ timeout: 30000 });
  assert.deepEqual(await page.evaluate(() => window.pulseLevels), ['1', '0']);
  assert.equal(await line(page, 'cell_pulse').getAttribute('data-level'), '0');
  assert.deepEqual(page.errors, []);
}));

test('the Bluetooth port is a terminal both ways through menu item 8', { timeout: 120000 }, () => withBoard(async (board) => {
  const page = await openView(browser, board.url);
  await typeInConsole(page, '3');
  await waitForConsole(page, 'currently cell');
  await typeInConsole(page, '3');
  await page.locator('#mux[data-channel="2"]').waitFor({ timeout: 30000 });
  await typeInConsole(page, '8');
  // Keys on the console go out of UART1 to the port; the port's keys come back.
  await typeInConsole(page, 'ping');
  await waitForTerminal(page, 'bt-terminal', 'ping');
  await typeInTerminal(page, 'bt-terminal', 'pong');
  await eventually(async () => (await consoleText(page)).endsWith('pong'), 'the port\'s keys on the console');
  assert.equal(await terminalText(page, 'aux-terminal').then((t) => t.trim()), '', 'nothing for the other port');
  // Ctrl-S ends item 8.
  await page.locator('#console-terminal').click();
  await page.keyboard.press('Control+s');
  await eventually(menuIsLast(page), 'the menu after item 8');
  assert.deepEqual(page.errors, []);
}));
