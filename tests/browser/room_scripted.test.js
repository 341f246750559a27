// People use a real framechat server through headless Chromium, as they would by hand: each logs
// in through the shipped login page in a browser context of their own (on a desktop screen or a
// phone), they see each other in the banner, they post, and every line shows in every body
// frame. This file tries the room with JavaScript on, where the pages must also behave like a chat
// (the page finishes loading, posting keeps the line ready, the body frame follows the newest
// line); room_plain.test.js tries it with JavaScript off. The two run side by side. Screenshots go to the output
// folder.
//
// Environment: FRAMECHAT_EXE, the server executable with the page files beside it, and
// FRAMECHAT_OUTPUT, the folder for screenshots and the server's log (run.sh sets both). The
// server listens on a free port of its own and Chromium gets a fresh temporary profile, so runs
// side by side do not meet. Every wait is bounded; nothing sleeps for a fixed time.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { WAIT_MS, bodyText, enterRoom, frameNamed, launchBrowser, outDir, post, startServer, stopServer, waitForLine, waitForStream } from './room_helpers.js';

// With JavaScript on, the room page must finish loading: entering waits for its load event.
async function enterLoadedRoom(page, base, name, greeting = '') {
  await page.goto(`${base}/`);
  await page.locator('input[name="USER"]').fill(name);
  await page.locator('input[name="SAYS"]').fill(greeting);
  await page.locator('button[type="submit"]').click();
  await page.waitForURL(/\/frames\.html\?/, { waitUntil: 'load', timeout: WAIT_MS });
  const body = await frameNamed(page, 'body');
  await body.waitForSelector('body[data-stream="open"]', { state: 'attached', timeout: WAIT_MS });
  return body;
}

// Posts one line from the banner form by Enter or by the Send button; the banner stays put.
async function say(page, { action = 'says', whoto = 'all', says, by = 'enter' }) {
  const banner = await frameNamed(page, 'banner');
  await banner.locator('select[name="ACTION"]').selectOption(action);
  await banner.locator('select[name="WHOTO"]').selectOption(whoto);
  await banner.locator('input[name="SAYS"]').fill(says);
  if (by === 'enter') await banner.locator('input[name="SAYS"]').press('Enter');
  else await banner.locator('button[type="submit"]').click();
  return banner;
}

const shownPeople = (banner) => banner.locator('select[name="WHOTO"] option').evaluateAll(
  (options) => options.map((o) => `${o.value}|${o.textContent.trim()}`));

// Where the reader of a body frame is: scrolled to the end or not, and whether it scrolls sideways.
const bodyView = (frame) => frame.evaluate(() => {
  const s = document.scrollingElement;
  return { top: s.scrollTop, atEnd: s.scrollTop + innerHeight >= s.scrollHeight - 2,
    scrolls: s.scrollHeight > innerHeight, sideways: s.scrollWidth > innerWidth };
});

// Waits until the body frame shows `count` lines that start, after the time, with `prefix`.
async function waitForLines(frame, prefix, count) {
  await frame.waitForFunction(([wanted, n]) => (document.body?.innerText ?? '').split('\n')
    .filter((shown) => shown.replace(/^\([^)]*\) /, '').startsWith(wanted)).length === n,
  [prefix, count], { timeout: WAIT_MS });
}

describe('chat room in a real browser with JavaScript on', () => {
  let server;
  let base;
  let browser;
  let amelie;
  let zoe;
  const conversation = [
    { who: 'Amélie', says: 'hello Zoë, welcome in' },
    { who: 'Zoë Ray', action: 'asks', whoto: 'Amélie', says: 'is the printer on the 2nd floor fixed?', by: 'click' },
    { who: 'Amélie', whoto: 'Zoë Ray', says: 'yes, since this morning <3' },
    { who: 'Zoë Ray', action: 'shouts', says: 'thanks! & Grüße', by: 'click' },
    { who: 'Amélie', action: 'asks', whoto: 'Zoë Ray', says: 'lunch at 12?' },
    { who: 'Zoë Ray', action: 'asks', whoto: 'Amélie', says: 'yes, the usual place?' },
  ];

  // Posts as `user` over plain HTTP, as a form would, with the cookies of `page`'s browser, which
  // hold the person's key.
  async function postOverHttp(page, user, says, { action = 'says', whoto = 'all' } = {}) {
    const query = new URLSearchParams({ USER: user, ACTION: action, WHOTO: whoto, SAYS: says });
    const answer = await page.request.get(`${base}/banner.html?${query}`, { headers: { Referer: `${base}/banner.html` } });
    assert.equal(answer.status(), 200);
    await answer.body();
  }

  before(async () => {
    // The flood and the 90 KB below come faster than a person may post: the share is lifted.
    server = startServer('server-js.log', ['--history', '50', '--post-rate', '0', '--address-post-rate', '0']);
    base = `http://127.0.0.1:${await server.port}`;
    browser = await launchBrowser();
    const desktop = await browser.newContext({ viewport: { width: 900, height: 520 } });
    const phone = await browser.newContext({
      viewport: { width: 390, height: 760 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true,
    });
    for (const context of [desktop, phone]) context.setDefaultTimeout(WAIT_MS);
    amelie = await desktop.newPage();
    zoe = await phone.newPage();
  });

  after(async () => {
    await browser?.close();
    if (server && server.proc.exitCode === null && server.proc.signalCode === null) server.proc.kill('SIGKILL');
  });

  test('the room finishes loading, and a newcomer shows up in the list without a post', async () => {
    const body = await enterLoadedRoom(amelie, base, 'Amélie', 'good morning');
    assert.equal(await body.evaluate(() => document.readyState), 'complete');
    const banner = await frameNamed(amelie, 'banner');
    await banner.locator('strong', { hasText: 'Amélie' }).waitFor();
    assert.deepEqual(await shownPeople(banner), ['all|all', 'Amélie|Amélie']);

    await enterLoadedRoom(zoe, base, 'Zoë Ray', 'salut');
    await waitForLine(body, 'Zoë Ray enters the room : salut');
    // Amélie has not posted: her list must come up to date by itself.
    await banner.waitForFunction(() => [...document.querySelectorAll('select[name="WHOTO"] option')]
      .some((o) => o.value === 'Zoë Ray'), null, { timeout: WAIT_MS });
    assert.deepEqual(await shownPeople(banner), ['all|all', 'Amélie|Amélie', 'Zoë Ray|Zoë Ray']);
  });

  test('posting keeps the line focused and empty, puts the picks back, and adds no Back step', async () => {
    const before = {};
    for (const [who, page] of [['Amélie', amelie], ['Zoë Ray', zoe]]) {
      before[who] = { history: await page.evaluate(() => history.length), banner: (await frameNamed(page, 'banner')).url() };
    }
    for (const { who, action = 'says', whoto = 'all', says, by } of conversation) {
      const page = who === 'Amélie' ? amelie : zoe;
      const banner = await say(page, { action, whoto, says, by });
      for (const viewer of [amelie, zoe]) await waitForLine(await frameNamed(viewer, 'body'), `${who} ${action} ${whoto} : ${says}`);
      assert.deepEqual(await banner.evaluate(() => ({
        focused: document.activeElement?.name, focusedFrame: parent.document.activeElement?.name,
        line: document.forms[0].SAYS.value, action: document.forms[0].ACTION.value, whoto: document.forms[0].WHOTO.value,
      })), { focused: 'SAYS', focusedFrame: 'banner', line: '', action: 'says', whoto: 'all' },
      `${who}'s banner after posting "${says}"`);
      assert.equal(await page.evaluate(() => history.length), before[who].history, `${who}'s post added a Back step`);
      assert.equal(banner.url(), before[who].banner, `${who}'s banner was reloaded`);
    }
    assert.equal(await (await frameNamed(amelie, 'body')).locator('b').count(), 0, 'a posted tag became markup');
    await amelie.screenshot({ path: path.join(outDir, 'room.png') });
    await zoe.screenshot({ path: path.join(outDir, 'room-phone-js.png') });
  });

  // The server keeps recent lines for new streams: the frame's own stream and the one the page
  // reads for itself both begin with them, and they must show once.
  // The conversation's lines as a body frame shows them, without their times: each once, in order.
  const conversationShown = async (page) => (await bodyText(await frameNamed(page, 'body'))).split('\n')
    .map((l) => l.replace(/^\([^)]{1,8}\) /, '')).filter((l) => conversationLines().includes(l));
  const conversationLines = () => conversation.map(({ who, action = 'says', whoto = 'all', says }) => `${who} ${action} ${whoto} : ${says}`);

  test('a latecomer sees the recent lines once each', async () => {
    const context = await browser.newContext({ viewport: { width: 960, height: 600 } });
    const dee = await context.newPage();
    await enterLoadedRoom(dee, base, 'Dee', 'hi');
    const body = await frameNamed(dee, 'body');
    for (const line of [...conversationLines(), 'Dee enters the room : hi']) await waitForLine(body, line);
    assert.deepEqual(await conversationShown(dee), conversationLines(), 'recent lines missing, repeated or out of order');
    await context.close();
  });

  test('reloading the room brings one back in, without repeating lines', async () => {
    await zoe.reload({ waitUntil: 'load' });
    const body = await frameNamed(zoe, 'body');
    await body.waitForSelector('body[data-stream="open"]', { state: 'attached', timeout: WAIT_MS });
    await (await frameNamed(zoe, 'banner')).locator('strong', { hasText: 'Zoë Ray' }).waitFor();
    for (const line of conversationLines()) await waitForLine(body, line);
    assert.deepEqual(await conversationShown(zoe), conversationLines(), 'recent lines missing, repeated or out of order');
    await say(zoe, { says: 'back after a reload' });
    const others = await frameNamed(amelie, 'body');
    await waitForLine(others, 'Zoë Ray says all : back after a reload');
    // The reload came back under the name it held: the others saw no one enter again.
    const entries = (await bodyText(others)).split('\n')
      .filter((l) => l.replace(/^\([^)]{1,8}\) /, '') === 'Zoë Ray enters the room : salut');
    assert.equal(entries.length, 1, 'the reload announced Zoë Ray again');
  });

  test('the body frame follows the newest line, and stays put while someone reads back', async () => {
    for (let i = 1; i <= 40; ++i) await postOverHttp(zoe, 'Zoë Ray', `line ${i} of the flood`);
    for (const page of [amelie, zoe]) {
      const body = await frameNamed(page, 'body');
      await waitForLines(body, 'Zoë Ray says all : line ', 40);
      const view = await bodyView(body);
      assert.ok(view.scrolls && view.atEnd, `the body frame is not at the newest line: ${JSON.stringify(view)}`);
    }
    const body = await frameNamed(amelie, 'body');
    await body.evaluate(() => scrollTo(0, 0));
    await postOverHttp(zoe, 'Zoë Ray', 'while Amélie reads back');
    await waitForLine(body, 'Zoë Ray says all : while Amélie reads back');
    assert.equal((await bodyView(body)).top, 0, 'the body frame moved while its reader read back');
    await body.evaluate(() => scrollTo(0, document.scrollingElement.scrollHeight));
    await postOverHttp(zoe, 'Zoë Ray', 'and back at the end');
    await waitForLine(body, 'Zoë Ray says all : and back at the end');
    assert.ok((await bodyView(body)).atEnd, 'the body frame stopped following after its reader came back');
  });

  test('a long word wraps on a phone, and the body has the banner\'s font', async () => {
    const word = 'x'.repeat(400);
    await postOverHttp(amelie, 'Amélie', word);
    const body = await frameNamed(zoe, 'body');
    await waitForLine(body, `Amélie says all : ${word}`);
    assert.equal((await bodyView(body)).sideways, false, 'the body frame scrolls sideways');
    assert.equal(await zoe.evaluate(() => document.scrollingElement.scrollWidth <= innerWidth), true);
    const font = (frame) => frame.evaluate(() => getComputedStyle(document.body).fontFamily);
    assert.equal(await font(body), await font(await frameNamed(zoe, 'banner')));
  });

  test('streams go on after 90 KB of chat, with JavaScript and without', async () => {
    const context = await browser.newContext({ viewport: { width: 960, height: 600 }, javaScriptEnabled: false });
    const cy = await context.newPage();
    await enterRoom(cy, base, 'Cy');
    await waitForStream(cy);
    const text = 'abcdefghij'.repeat(50);  // as long as a line may be
    for (let sent = 0; sent < 90_000; sent += text.length) await postOverHttp(cy, 'Cy', text);
    await postOverHttp(cy, 'Cy', 'still here after all that');
    for (const page of [amelie, zoe, cy]) await waitForLine(await frameNamed(page, 'body'), 'Cy says all : still here after all that');
    await context.close();
  });

  test('when the server ends, the page says it is reconnecting and an unsent line is kept', async () => {
    await stopServer(server);
    const body = await frameNamed(amelie, 'body');
    await body.waitForSelector('body[data-stream="reconnecting"]', { state: 'attached', timeout: WAIT_MS });
    const banner = await say(amelie, { says: 'anyone there?' });
    await banner.locator('.connection', { hasText: 'reconnecting' }).waitFor();
    await banner.locator('.status', { hasText: 'not sent' }).waitFor();
    assert.equal(await banner.locator('input[name="SAYS"]').inputValue(), 'anyone there?');
  });
});
