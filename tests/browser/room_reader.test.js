// What one reader of the room sees, in headless Chromium: with JavaScript on, times in their own
// zone, lines to them marked, addresses as links, the count of lines that came while they looked
// away, the picks back to "says" and "all" after a post, and controls big enough to tap on a phone;
// with JavaScript off, a stream that keeps its newest line in view and wraps long words. The
// server runs in UTC and the readers' browsers in other zones. The pictures of the room in docs/
// are taken here: room.png (a desktop) and room-phone.png (a phone), in the output folder.
//
// Environment and waits as in room_plain.test.js.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { WAIT_MS, enterRoom, exe, frameNamed, launchBrowser, outDir, startServer, waitForStream } from './room_helpers.js';

// The room's clock is UTC and its time format 24-hour, whatever the machine running the test uses;
// each test file runs in a process of its own, so this reaches this file's server only.
process.env.TZ = 'UTC';
process.env.LC_ALL = 'C.UTF-8';

async function newContext(browser, options) {
  const context = await browser.newContext(options);
  context.setDefaultTimeout(WAIT_MS);
  return context;
}

// With JavaScript on, the room is ready once the page's own reading of the stream has begun.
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

// Posts as the person whose key the browser context holds, as their banner form would.
async function postAs(context, base, user, says, { action = 'says', whoto = 'all' } = {}) {
  const query = new URLSearchParams({ USER: user, ACTION: action, WHOTO: whoto, SAYS: says });
  // A request of the page's own names its page, as the form's would.
  const answer = await context.request.get(`${base}/banner.html?${query}`, { headers: { Referer: `${base}/banner.html` } });
  assert.equal(answer.status(), 200, `posting "${says}" as ${user}`);
}

// The shown line whose text after the time is `line`, once the body frame has it: its classes,
// its time as shown, its links and its words as read (the hidden ones too).
async function shownLine(body, line) {
  const handle = await body.waitForFunction((wanted) => [...document.querySelectorAll('.line')]
    .find((shown) => shown.dataset.text.replace(/^\([^)]*\) /, '') === wanted), line, { timeout: WAIT_MS });
  return handle.evaluate((shown) => ({
    toMe: shown.classList.contains('to-me'),
    time: shown.querySelector('.time')?.textContent,
    // What is read out: the text, after the word that the page's style puts before a marked one.
    text: (getComputedStyle(shown.querySelector('.text') ?? shown, '::before').content.replace(/^"|"$/g, '')
      .replace(/^none$/, '')) + shown.textContent,
    links: [...shown.querySelectorAll('a')].map((a) => ({ href: a.getAttribute('href'), text: a.textContent, target: a.target, rel: a.rel })),
  }));
}

// The time of day in `timeZone` as a number of seconds.
function secondsOfDay(when, timeZone) {
  const [h, m, s] = new Intl.DateTimeFormat('en-GB', { timeZone, hourCycle: 'h23', hour: '2-digit', minute: '2-digit', second: '2-digit' })
    .format(when).split(':').map(Number);
  return (h * 60 + m) * 60 + s;
}

// Tells the room page it is hidden or shown, as a switch of tabs would.
const setVisibility = (page, state) => page.evaluate((visibility) => {
  for (const [property, value] of [['visibilityState', visibility], ['hidden', visibility === 'hidden']])
    Object.defineProperty(document, property, { configurable: true, get: () => value });
  document.dispatchEvent(new Event('visibilitychange'));
}, state);

describe('what a reader sees with JavaScript on', () => {
  let server;
  let base;
  let browser;
  const readers = {
    'Amélie': { timezoneId: 'America/New_York', viewport: { width: 900, height: 520 } },
    'Zoë Ray': { timezoneId: 'Asia/Kolkata', viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true },
  };
  const pages = {};
  const contexts = {};

  before(async () => {
    assert.ok(exe, 'FRAMECHAT_EXE must name the server executable');
    fs.mkdirSync(outDir, { recursive: true });
    server = startServer('server-reader.log', ['--post-rate', '0', '--address-post-rate', '0']);
    base = `http://127.0.0.1:${await server.port}`;
    browser = await launchBrowser();
    for (const [name, options] of Object.entries(readers)) {
      contexts[name] = await newContext(browser, options);
      pages[name] = await contexts[name].newPage();
      await enterLoadedRoom(pages[name], base, name, name === 'Amélie' ? 'good morning' : 'salut');
    }
  });

  after(async () => {
    await browser?.close();
    if (server && server.proc.exitCode === null && server.proc.signalCode === null) server.proc.kill('SIGKILL');
  });

  const body = (name) => frameNamed(pages[name], 'body');

  test('the conversation shows the chat lines and nothing else', async () => {
    const lines = (name) => body(name).then((frame) => frame.evaluate(() => [...document.querySelector('.log').children]
      .map((line) => (line.dataset.text ?? line.textContent).replace(/^\([^)]*\) /, ''))));
    await shownLine(await body('Amélie'), 'Zoë Ray enters the room : salut');
    // Each reader's own entry line may come before or after their stream begins.
    assert.deepEqual((await lines('Amélie')).filter((line) => !line.startsWith('Amélie enters')), ['Zoë Ray enters the room : salut']);
    // Zoë Ray came later: the room's history shows her what came before.
    assert.deepEqual((await lines('Zoë Ray')).filter((line) => !line.startsWith('Zoë Ray enters')),
      ['Amélie enters the room : good morning']);
  });

  test('a line shows its time in the reader\'s own zone', async () => {
    const sent = new Date();
    await postAs(contexts['Zoë Ray'], base, 'Zoë Ray', 'the agenda for today is up');
    const shownBy = new Date();
    for (const [name, { timezoneId }] of Object.entries(readers)) {
      const { time } = await shownLine(await body(name), 'Zoë Ray says all : the agenda for today is up');
      const hms = /^\((\d\d):(\d\d):(\d\d)\)$/.exec(time);
      assert.ok(hms, `${name} sees the time "${time}"`);
      const shown = (+hms[1] * 60 + +hms[2]) * 60 + +hms[3];
      const from = secondsOfDay(sent, timezoneId);
      const late = (shown - from + 86400) % 86400;
      assert.ok(late <= Math.ceil((shownBy - sent) / 1000) + 1, `${name} in ${timezoneId} sees ${time}, the post was at ${from} s`);
      const banner = await frameNamed(pages[name], 'banner');
      assert.equal(await banner.locator('.zone').textContent(), 'Times are in your own zone.');
    }
  });

  test('a line to the reader is marked, one to someone else is not', async () => {
    const rows = [
      { from: 'Zoë Ray', whoto: 'Amélie', says: 'can you look at item 3?', toMe: ['Amélie'] },
      { from: 'Amélie', whoto: 'Zoë Ray', says: 'sure, in five minutes', toMe: ['Zoë Ray'] },
      { from: 'Zoë Ray', says: 'thanks @amélie!', toMe: ['Amélie'] },
      { from: 'Amélie', says: 'coffee first', toMe: [] },
    ];
    for (const { from, whoto = 'all', says } of rows) await postAs(contexts[from], base, from, says, { whoto });
    for (const { from, whoto = 'all', says, toMe } of rows) {
      for (const name of Object.keys(readers)) {
        const shown = await shownLine(await body(name), `${from} says ${whoto} : ${says}`);
        assert.equal(shown.toMe, toMe.includes(name), `"${says}" as ${name} sees it`);
        assert.equal(shown.text.includes('to you: '), toMe.includes(name), `"${says}" as ${name} reads it`);
      }
    }
  });

  test('an http or https address in a line is a link that opens apart', async () => {
    const says = 'notes at https://example.org/agenda?week=52&day=5, and http://intranet.local/room.';
    await postAs(contexts['Zoë Ray'], base, 'Zoë Ray', says);
    const { links } = await shownLine(await body('Amélie'), `Zoë Ray says all : ${says}`);
    const apart = { target: '_blank', rel: 'noopener noreferrer' };
    assert.deepEqual(links, [
      { href: 'https://example.org/agenda?week=52&day=5', text: 'https://example.org/agenda?week=52&day=5', ...apart },
      { href: 'http://intranet.local/room', text: 'http://intranet.local/room', ...apart },
    ]);
    // The pictures of the room in docs/ show this conversation.
    await (await body('Zoë Ray')).evaluate(() => scrollTo(0, document.scrollingElement.scrollHeight));
    await pages['Amélie'].screenshot({ path: path.join(outDir, 'room.png') });
    await pages['Zoë Ray'].screenshot({ path: path.join(outDir, 'room-phone.png') });
  });

  test('no other scheme becomes a link', async () => {
    const says = 'try javascript:alert(1) or data:text/html,x or ftp://example.org/x';
    await postAs(contexts['Zoë Ray'], base, 'Zoë Ray', says);
    const shown = await shownLine(await body('Amélie'), `Zoë Ray says all : ${says}`);
    assert.deepEqual(shown.links, []);
    assert.ok(shown.text.endsWith(says), shown.text);
  });

  test('after a post the picks are back to "says" and "all"', async () => {
    const banner = await frameNamed(pages['Amélie'], 'banner');
    await banner.locator('select[name="ACTION"]').selectOption('asks');
    await banner.locator('select[name="WHOTO"]').selectOption('Zoë Ray');
    await banner.locator('input[name="SAYS"]').fill('is the projector booked?');
    await banner.locator('input[name="SAYS"]').press('Enter');
    await shownLine(await body('Zoë Ray'), 'Amélie asks Zoë Ray : is the projector booked?');
    assert.deepEqual(await banner.evaluate(() => ({ action: document.forms[0].ACTION.value, whoto: document.forms[0].WHOTO.value })),
      { action: 'says', whoto: 'all' });
  });

  test('the title counts the lines that came while the page was hidden, and clears when shown', async () => {
    const page = pages['Amélie'];
    await setVisibility(page, 'hidden');
    try {
      for (const says of ['one while away', 'two while away']) await postAs(contexts['Zoë Ray'], base, 'Zoë Ray', says);
      await shownLine(await body('Amélie'), 'Zoë Ray says all : two while away');
      assert.equal(await page.title(), '(2) framechat');
    } finally {
      await setVisibility(page, 'visible');
    }
    assert.equal(await page.title(), 'framechat');
    await postAs(contexts['Zoë Ray'], base, 'Zoë Ray', 'one while here');
    await shownLine(await body('Amélie'), 'Zoë Ray says all : one while here');
    assert.equal(await page.title(), 'framechat');
  });

  test('a line to the reader while the page is hidden makes a notification, when allowed', async () => {
    const page = pages['Amélie'];
    // The browser's own notifications cannot be seen from a test: a stand-in records them.
    await page.evaluate(() => {
      window.shownNotes = [];
      window.Notification = class { static permission = 'granted'; constructor(title, { body }) { window.shownNotes.push(`${title}: ${body}`); } };
    });
    await setVisibility(page, 'hidden');
    try {
      await postAs(contexts['Zoë Ray'], base, 'Zoë Ray', 'are you there?', { action: 'asks', whoto: 'Amélie' });
      await postAs(contexts['Zoë Ray'], base, 'Zoë Ray', 'lunch is here');
      await shownLine(await body('Amélie'), 'Zoë Ray says all : lunch is here');
    } finally {
      await setVisibility(page, 'visible');
    }
    assert.deepEqual(await page.evaluate(() => window.shownNotes), ['framechat: Zoë Ray asks Amélie : are you there?']);
  });

  test('on a phone every control is big enough to tap, and the people are one drop-down', async () => {
    const page = pages['Zoë Ray'];
    const banner = await frameNamed(page, 'banner');
    const sizes = await banner.evaluate(() => {
      const height = (element) => element.getBoundingClientRect().height;
      return {
        listSize: document.querySelector('select[name="WHOTO"]').size,
        controls: ['input[name="SAYS"]', 'select[name="ACTION"]', 'select[name="WHOTO"]', 'button[type="submit"]']
          .map((selector) => [selector, height(document.querySelector(selector))]),
      };
    });
    assert.equal(sizes.listSize, 1);
    for (const [what, px] of sizes.controls) assert.ok(px >= 44, `${what} is ${px} px tall: ${JSON.stringify(sizes)}`);
  });
});

// Waits until `predicate(arg)` holds in the frame. Playwright's own waits poll from inside the
// page, which a page without scripts does not do after the first try: this polls from here.
async function until(frame, predicate, arg) {
  for (const end = Date.now() + WAIT_MS; !(await frame.evaluate(predicate, arg));) {
    if (Date.now() > end) throw new Error(`waited ${WAIT_MS} ms for ${predicate.name}(${JSON.stringify(arg)})`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

describe('what a reader sees with JavaScript off', () => {
  let server;
  let base;
  let browser;

  before(async () => {
    server = startServer('server-reader-plain.log', ['--post-rate', '0', '--address-post-rate', '0']);
    base = `http://127.0.0.1:${await server.port}`;
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    if (server && server.proc.exitCode === null && server.proc.signalCode === null) server.proc.kill('SIGKILL');
  });

  // First, while the room is empty: a latecomer sees the room's recent lines.
  test('a few lines start at the top, in the banner\'s font and colour, and a phone keeps half its height for them', async () => {
    const context = await newContext(browser, {
      viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true, javaScriptEnabled: false,
    });
    const page = await context.newPage();
    await enterRoom(page, base, 'Bea');
    const body = await waitForStream(page);
    for (const says of ['good morning', 'the slides are on the shared drive']) await postAs(context, base, 'Bea', says);
    // Where the first line stands, once the last one has come.
    const firstLine = () => {
      const walker = document.createTreeWalker(document.getElementById('s'), NodeFilter.SHOW_TEXT);
      const texts = [];
      for (let node = walker.nextNode(); node; node = walker.nextNode()) if (node.data.trim()) texts.push(node);
      if (!texts.some((node) => node.data.endsWith(' : the slides are on the shared drive'))) return null;
      const range = document.createRange();
      range.selectNodeContents(texts[0]);
      return { top: range.getBoundingClientRect().top };
    };
    await until(body, firstLine);
    const look = (frame) => frame.evaluate(() => {
      const style = getComputedStyle(document.getElementById('s'));
      return { font: style.fontFamily, size: style.fontSize, colour: style.color };
    });
    const { top } = await body.evaluate(firstLine);
    assert.ok(top < 24, `the first line starts ${top} px below the top`);
    const banner = await frameNamed(page, 'banner');
    assert.deepEqual(await look(body), await banner.evaluate(() => {
      const style = getComputedStyle(document.body);
      return { font: style.fontFamily.split(',')[0], size: style.fontSize, colour: style.color };
    }));
    const share = await page.evaluate(() => document.querySelector('frame[name="body"]').getBoundingClientRect().height / innerHeight);
    assert.ok(share >= 0.5, `the conversation has ${Math.round(share * 100)} % of the phone's height`);
    await page.screenshot({ path: path.join(outDir, 'room-no-script.png') });
    await context.close();
  });

  test('after many lines the newest is in view, a long word does not widen the page, and the oldest can be scrolled back to', async () => {
    const context = await newContext(browser, { viewport: { width: 900, height: 520 }, javaScriptEnabled: false });
    const page = await context.newPage();
    await enterRoom(page, base, 'Ann');
    const body = await waitForStream(page);
    const word = 'x'.repeat(400);
    for (let i = 1; i <= 60; ++i) await postAs(context, base, 'Ann', i === 30 ? word : `line ${i}`);
    // Whether the line ending in `text` is drawn wholly inside the frame.
    const inView = (text) => {
      const walker = document.createTreeWalker(document.getElementById('s'), NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        if (!node.data.endsWith(` : ${text}`)) continue;
        const range = document.createRange();
        range.selectNodeContents(node);
        const box = range.getBoundingClientRect();
        return box.top >= 0 && box.bottom <= innerHeight;
      }
      return false;
    };
    await until(body, inView, 'line 60');
    assert.equal(await body.evaluate(inView, 'line 1'), false, 'the frame is too tall for this test');
    assert.deepEqual(await body.evaluate(() => [document.documentElement, document.body, document.getElementById('s')]
      .map((element) => element.scrollWidth <= element.clientWidth)), [true, true, true], 'the long word widens the page');
    // Reading back: the wheel over the conversation brings the oldest line into view, and so do
    // the keys, once the conversation has the focus.
    await page.mouse.move(450, 400);
    await page.mouse.wheel(0, -100_000);
    await until(body, inView, 'line 1');
    await body.focus('#s');
    await page.keyboard.press('End');
    await until(body, inView, 'line 60');
    await page.keyboard.press('Home');
    await until(body, inView, 'line 1');
    await context.close();
  });
});
