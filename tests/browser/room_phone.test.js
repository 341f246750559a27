// A phone keeps the conversation in view, in headless Chromium with a touch screen and JavaScript
// on: in portrait and in landscape, and with the on-screen keyboard open, the conversation takes
// at least three fifths of what can be seen, its newest line is in view, and the line and Send
// stay in the banner. The keyboard is emulated both ways browsers open it: by a smaller viewport
// (the page is resized) and by a smaller visual viewport over the same page (the page is covered).
// The picture of a phone with the keyboard open goes to the output folder (room-phone-keyboard.png).
//
// Environment and waits as in room_plain.test.js.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { WAIT_MS, exe, frameNamed, launchBrowser, outDir, postAs, startServer } from './room_helpers.js';

// A visual viewport that a test can shrink as a keyboard that covers the page would; until then
// it is the whole window.
function coverableViewport() {
  if (window !== window.top) return;
  const view = new EventTarget();
  let covered = 0;
  Object.defineProperties(view, {
    height: { get: () => innerHeight - covered },
    width: { get: () => innerWidth },
    offsetTop: { get: () => 0 },
    offsetLeft: { get: () => 0 },
    scale: { get: () => 1 },
  });
  Object.defineProperty(window, 'visualViewport', { get: () => view });
  window.openKeyboard = (px) => {
    covered = px;
    view.dispatchEvent(new Event('resize'));
  };
}

// What a person sees of the room: the share of the visible height the conversation has, whether
// its newest line is in view, and whether the line and Send are inside the banner.
async function seen(page) {
  const banner = await frameNamed(page, 'banner');
  const body = await frameNamed(page, 'body');
  const frames = await page.evaluate(() => {
    const box = (name) => document.querySelector(`frame[name="${name}"]`).getBoundingClientRect();
    return { visible: visualViewport.height, body: box('body').top, banner: box('banner').height };
  });
  const newest = await body.evaluate(() => {
    const lines = document.querySelectorAll('.line');
    const box = lines[lines.length - 1].getBoundingClientRect();
    return { top: box.top, bottom: box.bottom };
  });
  // The name line may give way to the keyboard, but is never squeezed.
  const controls = await banner.evaluate(() => ['input[name="SAYS"]', 'button[type="submit"]'].every((selector) => {
    const box = document.querySelector(selector).getBoundingClientRect();
    return box.height >= 44 && box.top >= 0 && box.bottom <= innerHeight && box.right <= innerWidth;
  }) && (!document.querySelector('.me').getClientRects().length || document.querySelector('.me').getBoundingClientRect().height >= 15));
  return {
    share: (frames.visible - frames.body) / frames.visible,
    banner: frames.banner,
    newestInView: newest.top >= 0 && frames.body + newest.bottom <= frames.visible + 1,
    controls,
  };
}

describe('a phone keeps the conversation in view', () => {
  let server;
  let base;
  let browser;
  let context;
  let page;

  before(async () => {
    assert.ok(exe, 'FRAMECHAT_EXE must name the server executable');
    fs.mkdirSync(outDir, { recursive: true });
    server = startServer('server-phone.log', ['--post-rate', '0', '--address-post-rate', '0']);
    base = `http://127.0.0.1:${await server.port}`;
    browser = await launchBrowser();
    context = await browser.newContext({ viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true });
    context.setDefaultTimeout(WAIT_MS);
    await context.addInitScript(coverableViewport);
    page = await context.newPage();
    await page.goto(`${base}/`);
    await page.locator('input[name="USER"]').fill('Zoë Ray');
    await page.locator('button[type="submit"]').click();
    await page.waitForURL(/\/frames\.html\?/, { waitUntil: 'load' });
    const body = await frameNamed(page, 'body');
    await body.waitForSelector('body[data-stream="open"]', { state: 'attached' });
    // Enough lines to fill the tallest view, so the newest is at the conversation's end.
    for (let i = 1; i <= 40; ++i) {
      await postAs(context, base, 'Zoë Ray', `line ${i} of the morning's notes`);
    }
    await body.waitForFunction(() => document.querySelectorAll('.line').length >= 40);
  });

  after(async () => {
    await browser?.close();
    if (server && server.proc.exitCode === null && server.proc.signalCode === null) server.proc.kill('SIGKILL');
  });

  const cases = [
    { name: 'portrait', size: { width: 390, height: 844 } },
    { name: 'landscape', size: { width: 844, height: 390 } },
    { name: 'portrait, keyboard resizing the page', size: { width: 390, height: 500 } },
    { name: 'landscape, keyboard resizing the page', size: { width: 844, height: 180 } },
    { name: 'portrait, keyboard covering the page', size: { width: 390, height: 844 }, covered: 340 },
    { name: 'landscape, keyboard covering the page', size: { width: 844, height: 390 }, covered: 210 },
  ];
  for (const { name, size, covered = 0 } of cases) {
    test(`${name}: the conversation keeps three fifths, its newest line in view`, async (t) => {
      await page.setViewportSize(size);
      await page.evaluate((px) => window.openKeyboard(px), covered);
      const banner = await frameNamed(page, 'banner');
      await banner.locator('input[name="SAYS"]').focus();
      let now;
      for (const end = Date.now() + WAIT_MS; ;) {
        now = await seen(page);
        if ((now.share >= 0.6 && now.newestInView && now.controls) || Date.now() > end) break;
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
      t.diagnostic(`${name}, ${size.width}×${size.height - covered} px seen: the banner ${now.banner} px, ` +
                   `the conversation ${Math.round(now.share * 100)} %`);
      assert.ok(now.share >= 0.6, `${name}: the conversation has ${Math.round(now.share * 100)} % of the visible height`);
      assert.ok(now.newestInView, `${name}: the newest line is out of view`);
      assert.ok(now.controls, `${name}: the line or Send is cut off`);
      if (name === 'portrait, keyboard covering the page') {
        await page.screenshot({ path: path.join(outDir, 'room-phone-keyboard.png'), clip: { x: 0, y: 0, width: 390, height: 844 - covered } });
      }
      await page.evaluate(() => window.openKeyboard(0));
    });
  }
});
