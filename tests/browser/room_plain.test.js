// People use a real framechat server through headless Chromium, as they would by hand: each logs
// in through the shipped login page in a browser context of their own (on a desktop screen or a
// phone), they see each other in the banner, they post, and every line shows in every body
// frame. This file tries the room with JavaScript off, where the pages must work as plain HTML;
// room_scripted.test.js tries it with JavaScript on. The two run side by side. Screenshots go to the output
// folder.
//
// Environment: FRAMECHAT_EXE, the server executable with the page files beside it, and
// FRAMECHAT_OUTPUT, the folder for screenshots and the server's log (run.sh sets both). The
// server listens on a free port of its own and Chromium gets a fresh temporary profile, so runs
// side by side do not meet. Every wait is bounded; nothing sleeps for a fixed time.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { WAIT_MS, assertBannerFits, bodyText, enterRoom, exe, frameNamed, launchBrowser, outDir, people, post, startServer, stopServer, waitForLine, waitForStream } from './room_helpers.js';

describe('chat room in a real browser with JavaScript off', () => {
  let server;
  let base;
  let browser;
  let ann;
  let bob;

  before(async () => {
    assert.ok(exe, 'FRAMECHAT_EXE must name the server executable');
    fs.mkdirSync(outDir, { recursive: true });
    server = startServer('server.log');
    base = `http://127.0.0.1:${await server.port}`;
    browser = await launchBrowser();
    // The pages must work without JavaScript, so the people's browsers have it off.
    const desktop = await browser.newContext({ viewport: { width: 960, height: 600 }, javaScriptEnabled: false });
    const phone = await browser.newContext({
      viewport: { width: 390, height: 760 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true,
      javaScriptEnabled: false,
    });
    for (const context of [desktop, phone]) context.setDefaultTimeout(WAIT_MS);
    ann = await desktop.newPage();
    bob = await phone.newPage();
  });

  after(async () => {
    await browser?.close();
    if (server && server.proc.exitCode === null && server.proc.signalCode === null) server.proc.kill('SIGKILL');
  });

  test('a person enters in one step and sees themselves in the room', async () => {
    await enterRoom(ann, base, 'Ann');
    const banner = await frameNamed(ann, 'banner');
    await banner.locator('strong', { hasText: 'Ann' }).waitFor();
    await banner.waitForFunction(() => document.activeElement?.name === 'SAYS', null, { timeout: WAIT_MS });
    await waitForStream(ann);
    assert.deepEqual(await people(ann), [
      { value: 'all', text: 'all', selected: true },
      { value: 'Ann', text: 'Ann', selected: false },
    ]);
    await assertBannerFits(ann, 'Ann');
  });

  test('the next person sees who is present, and the others see them come in', async () => {
    await enterRoom(bob, base, 'Bob', 'hi all');
    await waitForStream(bob);
    assert.deepEqual((await people(bob)).map((p) => p.value), ['all', 'Ann', 'Bob']);
    await waitForLine(await frameNamed(ann, 'body'), 'Bob enters the room : hi all');
    await assertBannerFits(bob, 'Bob');
  });

  test('a posted line appears in both body frames, and the banner is ready for the next', async () => {
    const banner = await post(ann, { says: 'hello Bob, welcome' });
    for (const page of [ann, bob]) await waitForLine(await frameNamed(page, 'body'), 'Ann says all : hello Bob, welcome');
    assert.deepEqual((await people(ann)).map((p) => p.value), ['all', 'Ann', 'Bob']);
    assert.equal(await banner.locator('input[name="SAYS"]').inputValue(), '');
  });

  test('the picked person is the addressee, and text shows exactly as typed', async () => {
    // Markup, an ampersand, a plus and letters beyond ASCII must come out as text, not as markup
    // or mangled bytes.
    const says = 'is <b>this</b> 1+1 & Grüße?';
    await post(bob, { action: 'asks', whoto: 'Ann', says });
    for (const page of [ann, bob]) {
      const body = await frameNamed(page, 'body');
      await waitForLine(body, `Bob asks Ann : ${says}`);
      assert.equal(await body.locator('b').count(), 0, 'a posted tag became markup');
    }
    // Ann's own entry line may or may not be there: her banner and her stream were requested
    // together. Every line after it must be there once, in the order posted.
    const lines = (await bodyText(await frameNamed(ann, 'body'))).split('\n')
      .map((l) => l.replace(/^\([^)]*\) /, '').trim()).filter((l) => l && !l.startsWith('Ann enters the room'));
    assert.deepEqual(lines, [
      'Bob enters the room : hi all',
      'Ann says all : hello Bob, welcome',
      `Bob asks Ann : ${says}`,
    ]);
    // After a post the refreshed banner has nothing focused; one Tab must reach the line.
    const banner = await frameNamed(ann, 'banner');
    await ann.keyboard.press('Tab');
    await ann.keyboard.type('yes!');
    await ann.keyboard.press('Enter');
    await waitForLine(await frameNamed(bob, 'body'), 'Ann says all : yes!');
    await ann.screenshot({ path: path.join(outDir, 'room-desktop.png') });
    await bob.screenshot({ path: path.join(outDir, 'room-phone.png') });
  });

  test('a post is answered with the banner\'s own address, and reloading that posts nothing', async () => {
    const addresses = [];
    const seen = (request) => addresses.push(request.url());
    ann.on('request', seen);
    const answered = ann.waitForResponse((r) => r.request().method() === 'POST' && r.url().endsWith('/banner.html'));
    const banner = await post(ann, { says: 'once only, please' });
    const answer = await answered;
    assert.equal(answer.status(), 303);
    assert.equal(answer.headers().location, 'banner.html?USER=Ann');
    assert.equal(new URL(banner.url()).search, '?USER=Ann');
    await waitForLine(await frameNamed(bob, 'body'), 'Ann says all : once only, please');
    await banner.goto(banner.url());  // the reload of the answer
    await banner.locator('strong', { hasText: 'Ann' }).waitFor();
    await post(ann, { says: 'after the reload' });
    ann.off('request', seen);
    const body = await frameNamed(bob, 'body');
    await waitForLine(body, 'Ann says all : after the reload');
    const lines = (await bodyText(body)).split('\n').map((l) => l.replace(/^\([^)]*\) /, '').trim()).filter(Boolean);
    assert.deepEqual(lines.slice(-2), ['Ann says all : once only, please', 'Ann says all : after the reload']);
    assert.deepEqual(addresses.filter((url) => /once|reload/.test(url)), [], 'a line went into an address');
  });

  test('a name with a space and accents is shown as typed and can post', async () => {
    // The banner gets the name decoded and the browser encodes it again on posting: the post
    // only lands if that comes back byte for byte as it was entered.
    const context = await browser.newContext({ viewport: { width: 960, height: 600 }, javaScriptEnabled: false });
    const page = await context.newPage();
    await enterRoom(page, base, 'Zoë Ray');
    await (await frameNamed(page, 'banner')).locator('strong', { hasText: 'Zoë Ray' }).waitFor();
    await waitForStream(page);
    await post(page, { says: 'grüezi' });
    for (const viewer of [page, ann]) await waitForLine(await frameNamed(viewer, 'body'), 'Zoë Ray says all : grüezi');
    await context.close();
  });

  test('a name already in the room is refused with a way back', async () => {
    const context = await browser.newContext({ viewport: { width: 960, height: 600 } });
    const page = await context.newPage();
    await page.goto(`${base}/`);
    await page.screenshot({ path: path.join(outDir, 'login.png') });
    await page.locator('input[name="USER"]').fill('Ann');
    await page.locator('button[type="submit"]').click();
    await page.getByRole('heading', { name: 'That name cannot be used' }).waitFor();
    await page.locator('.reason', { hasText: 'Someone in the room already goes by that name.' }).waitFor();
    await page.screenshot({ path: path.join(outDir, 'name-taken.png') });
    await page.getByRole('link', { name: 'Choose another name' }).click();
    await page.locator('input[name="USER"]').waitFor();
    await context.close();
  });

  test('the server ends cleanly on SIGTERM', async () => {
    await browser.close();
    browser = undefined;
    await stopServer(server);
  });
});
