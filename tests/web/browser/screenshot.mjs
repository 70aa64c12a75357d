// Takes the README's picture of the web view (docs/web-view.png): the board after a
// reset, GPS on, menu item 1 running while the board is tilted back and forth with the X
// slider. Run by scripts/web-screenshot.sh.

import { openView, startBoardsim, startBrowser, typeInConsole } from './harness.mjs';

const out = process.argv[2];
const board = await startBoardsim();
const browser = await startBrowser();
try {
  const page = await openView(browser, board.url);
  const boots = () => page.evaluate(() => document.getElementById('console-text').textContent.split('UART0 setup').length);
  const before = await boots();
  await page.locator('#reset').click();
  // The menu again, after the boot that the reset started.
  await page.waitForFunction((n) => {
    const parts = document.getElementById('console-text').textContent.split('UART0 setup');
    return parts.length > n && parts.at(-1).includes('8) Talk to UART1');
  }, before, { timeout: 30000 });
  await typeInConsole(page, '6');
  await page.locator('#gps-power[data-on="true"]').waitFor({ timeout: 30000 });
  await typeInConsole(page, '1');
  for (let i = 0; i <= 30; i++) {
    await page.locator('#accel-x').fill(String(Math.round(Math.sin(i / 5) * 16) / 20));  // on the slider's steps
    await page.waitForTimeout(50);
  }
  await page.mouse.move(0, 0);
  await page.waitForTimeout(500);
  await page.screenshot({ path: out, fullPage: true });
  console.log(`wrote ${out}`);
} finally {
  await browser.close();
  await board.stop();
}
