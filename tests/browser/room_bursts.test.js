// A burst of lines waits instead of vanishing, in headless Chromium under the room's default post
// rate: a paste of many lines posts each line that holds something, in order, the ones the rate
// refuses marked "waiting…" and sent again when the room's Retry-After allows. A line of only
// white space is not posted, with JavaScript or without.
//
// Environment and waits as in room_plain.test.js.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { WAIT_MS, bodyText, enterRoom, exe, frameNamed, launchBrowser, outDir, startServer, waitForLine, waitForStream } from './room_helpers.js';

// The lines a body frame shows, after their times, in order.
const shownLines = async (frame) => (await bodyText(frame)).split('\n')
  .filter((shown) => /^\([^)]{1,8}\) /.test(shown)).map((shown) => shown.replace(/^\([^)]*\) /, ''));

describe('bursts that wait', () => {
  let server;
  let base;
  let browser;
  let ann;
  let cy;
  let reader;

  before(async () => {
    assert.ok(exe, 'FRAMECHAT_EXE must name the server executable');
    fs.mkdirSync(outDir, { recursive: true });
    server = startServer('server-bursts.log');  // the default post rate: 5 a second, 10 at once
    base = `http://127.0.0.1:${await server.port}`;
    browser = await launchBrowser();
    const open = async (name, javaScriptEnabled) => {
      const context = await browser.newContext({ viewport: { width: 900, height: 520 }, javaScriptEnabled });
      context.setDefaultTimeout(WAIT_MS);
      const page = await context.newPage();
      await enterRoom(page, base, name);
      await waitForStream(page);
      return page;
    };
    ann = await open('Ann', true);
    cy = await open('Cy', false);
    reader = await open('Reader', true);
    await (await frameNamed(ann, 'body')).waitForSelector('body[data-stream="open"]', { state: 'attached' });
  });

  after(async () => {
    await browser?.close();
    if (server && server.proc.exitCode === null && server.proc.signalCode === null) server.proc.kill('SIGKILL');
  });

  test('14 pasted lines all arrive, in order, the ones past the rate after "waiting…"', async () => {
    const banner = await frameNamed(ann, 'banner');
    const pasted = Array.from({ length: 14 }, (_, i) => `pasted line ${i + 1}`);
    // Blank lines in the paste are not lines; the text before the caret starts the first.
    const clipboard = [pasted[0].slice('pasted '.length), '', ...pasted.slice(1, 7), ' \t ', ...pasted.slice(7)].join('\r\n');
    await banner.locator('input[name="SAYS"]').fill('pasted ');
    await banner.evaluate((text) => {
      const data = new DataTransfer();
      data.setData('text/plain', text);
      document.querySelector('input[name="SAYS"]').dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
    }, clipboard);
    await banner.locator('.status', { hasText: 'waiting\u2026' }).waitFor();
    const body = await frameNamed(reader, 'body');
    await waitForLine(body, 'Ann says all : pasted line 14');
    assert.deepEqual((await shownLines(body)).filter((line) => line.startsWith('Ann says all : ')),
      pasted.map((line) => `Ann says all : ${line}`));
    await banner.waitForFunction(() => document.querySelector('.status').textContent === '');
    assert.equal(await banner.locator('input[name="SAYS"]').inputValue(), '');
  });

  test('a line of only white space is not posted, with JavaScript or without', async () => {
    for (const [page, name] of [[ann, 'Ann'], [cy, 'Cy']]) {
      const banner = await frameNamed(page, 'banner');
      const line = banner.locator('input[name="SAYS"]');
      await line.fill('   \u3000 ');
      await line.press('Enter');
      await line.fill(`${name} after the blank`);
      await line.press('Enter');
      const body = await frameNamed(reader, 'body');
      await waitForLine(body, `${name} says all : ${name} after the blank`);
      const lines = await shownLines(body);
      assert.ok(!lines.some((shown) => /^\S+ says all :\s*$/.test(shown)), `a blank line was posted: ${lines.slice(-3).join(' | ')}`);
    }
  });
});
