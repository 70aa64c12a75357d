// The web view in a real browser, used as a person at the bench would: watching the LEDs
// through a reset, typing menu keys into the page's terminal, turning the board with the
// sliders, pulling the card, and two pages on one board.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { consoleText, eventually, line, openView, startBoardsim, startBrowser, typeInConsole, waitForConsole } from './harness.mjs';

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser?.close(); });

// A fresh board for each test, stopped whatever the test's end.
async function withBoard(fn) {
  const board = await startBoardsim();
  try {
    await fn(board);
  } finally {
    await board.stop();
  }
}

const count = (text, needle) => text.split(needle).length - 1;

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
  // A space ends item 1; the menu comes back.
  const menus = count(await consoleText(page), '8) Talk');
  await typeInConsole(page, ' ');
  await eventually(async () => count(await consoleText(page), '8) Talk') > menus, 'the menu after item 1');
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
  assert.ok(Number(await page.locator('#card-blocks-read').textContent()) >= 1, 'block 0 was read');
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
