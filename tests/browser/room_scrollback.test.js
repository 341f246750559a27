// The conversation's past through headless Chromium: with JavaScript on, scrolling to the top of
// the conversation brings the earlier lines above it while what the reader looks at stays put,
// and a reader who comes back finds "new since you left" above the first line they have not
// seen; with JavaScript off, the history page goes back and forth a hundred lines at a time; and
// a search finds a line said before the server's last restart, either way. Screenshots of the
// pages go to the output folder.
//
// Environment as for the other browser tests (run.sh sets it). Every wait is bounded.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { WAIT_MS, enterRoom, frameNamed, launchBrowser, outDir, startServer, stopServer, waitForLine } from './room_helpers.js';

const kSaid = 150;  // lines said before the restart
const kReplayed = 20;

async function enterLoadedRoom(page, base, name) {
  await enterRoom(page, base, name, '');
  await page.waitForLoadState('load', { timeout: WAIT_MS });
  const body = await frameNamed(page, 'body');
  await body.waitForSelector('body[data-stream="open"]', { state: 'attached', timeout: WAIT_MS });
  return body;
}

async function postAs(context, base, user, says) {
  const query = new URLSearchParams({ USER: user, ACTION: 'says', WHOTO: 'all', SAYS: says });
  // A request of the page's own names its page, as the form's would.
  const answer = await context.request.get(`${base}/banner.html?${query}`, { headers: { Referer: `${base}/banner.html` } });
  assert.equal(answer.status(), 200, `posting "${says}" as ${user}`);
}

// The numbers of the lines a body frame shows, in order, and where the marker stands among them.
const shownNumbers = (body) => body.evaluate(() => [...document.querySelector('.log').children]
  .map((child) => (child.classList.contains('since') ? 'since' : child.dataset.line ? +child.dataset.line : null))
  .filter((item) => item !== null));

describe('the conversation\'s past', () => {
  let browser;
  let stateDir;
  let server;
  let base;
  let ann;

  before(async () => {
    fs.mkdirSync(outDir, { recursive: true });
    stateDir = fs.mkdtempSync(path.join(os.tmpdir(), 'framechat-scrollback-'));
    browser = await launchBrowser();
    const args = ['--state-dir', stateDir, '--history', String(kReplayed), '--post-rate', '0', '--address-post-rate', '0', '--search-rate', '0'];
    server = startServer('server-scrollback.log', args);
    const port = await server.port;
    base = `http://127.0.0.1:${port}`;
    ann = await browser.newContext();
    ann.setDefaultTimeout(WAIT_MS);
    await enterLoadedRoom(await ann.newPage(), base, 'Ann');
    for (let i = 1; i <= kSaid; ++i) await postAs(ann, base, 'Ann', `line ${i}${i === 42 ? ' about the café' : ''}`);
    // What was said stays said: the room comes back from its transcript.
    await stopServer(server);
    server = startServer('server-scrollback-again.log', args, port);
    assert.equal(await server.port, port);
  });

  after(async () => {
    await browser?.close();
    if (server) await stopServer(server);
    if (stateDir) fs.rmSync(stateDir, { recursive: true, force: true });
  });

  test('scrolling up brings the earlier lines above without moving what the reader looks at', async () => {
    const context = await browser.newContext({ viewport: { width: 900, height: 600 } });
    context.setDefaultTimeout(WAIT_MS);
    const page = await context.newPage();
    const body = await enterLoadedRoom(page, base, 'Bob');
    // The banner frame posts Bob's entry while the body frame opens its stream, so the entry is
    // the last line of the replay or comes just after it: either way every line shows once.
    await waitForLine(body, 'Bob enters the room :');
    const replayed = (await shownNumbers(body)).filter((n) => typeof n === 'number');
    const entry = await body.evaluate(() => +[...document.querySelectorAll('.line')]
      .find((line) => line.textContent.includes('Bob enters the room')).dataset.line);
    assert.equal(replayed.at(-1), entry, `the lines shown: ${replayed}`);
    assert.deepEqual(replayed, Array.from({ length: replayed.length }, (_, i) => replayed[0] + i), 'every line once, in order');
    assert.ok([kReplayed, kReplayed + 1].includes(replayed.length), `${replayed.length} lines shown: ${replayed}`);
    assert.ok(replayed[0] > 100, `the replay begins at ${replayed[0]}`);

    // The reader scrolls up to the oldest line shown; it must stay where it is on screen.
    const oldest = replayed[0];
    const topOf = (n) => body.evaluate((n) => document.querySelector(`.line[data-line="${n}"]`).getBoundingClientRect().top, n);
    await body.evaluate(() => window.scrollTo(0, 0));
    const before = await topOf(oldest);
    await body.waitForSelector(`.line[data-line="${oldest - 100}"]`, { state: 'attached', timeout: WAIT_MS });
    const after = await topOf(oldest);
    assert.ok(Math.abs(after - before) <= 1, `line ${oldest} moved from ${before} to ${after}`);
    // Scrolling to the top again brings the rest, and the start of the record says so.
    await body.evaluate(() => window.scrollTo(0, 0));
    await body.waitForSelector('.line[data-line="1"]', { state: 'attached', timeout: WAIT_MS });
    await body.waitForSelector('.record-begins', { state: 'attached', timeout: WAIT_MS });
    const all = (await shownNumbers(body)).filter((n) => typeof n === 'number');
    assert.deepEqual(all, Array.from({ length: all.length }, (_, i) => i + 1), 'every line once, in order');
    assert.ok(all.length >= kSaid);
    await body.evaluate(() => document.querySelector('.line[data-line="95"]').scrollIntoView());
    await page.screenshot({ path: path.join(outDir, 'history-scrolled.png') });
    await context.close();
  });

  test('a reader who comes back finds "new since you left" above the first line not seen', async () => {
    const context = await browser.newContext({ viewport: { width: 900, height: 600 } });
    context.setDefaultTimeout(WAIT_MS);
    const page = await context.newPage();
    let body = await enterLoadedRoom(page, base, 'Cy');
    await waitForLine(body, 'Cy enters the room :');
    assert.equal(await body.locator('.since').count(), 0, 'a first visit has nothing to mark');
    const seen = Math.max(...(await shownNumbers(body)).filter((n) => typeof n === 'number'));
    // Cy reloads after two lines that came while the page was gone.
    const frames = page.url();
    await page.goto('about:blank');
    await postAs(ann, base, 'Ann', 'while Cy was away');
    await postAs(ann, base, 'Ann', 'and again');
    await page.goto(frames);
    await page.waitForLoadState('load', { timeout: WAIT_MS });
    body = await frameNamed(page, 'body');
    await waitForLine(body, 'Ann says all : and again');
    let shown = await shownNumbers(body);
    let at = shown.indexOf('since');
    assert.ok(at > 0, `no marker among ${shown}`);
    assert.deepEqual(shown.slice(at - 1, at + 3), [seen, 'since', seen + 1, seen + 2]);

    // A tab hidden while lines come: shown again, the marker stands above the first of them.
    await page.evaluate(() => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    await postAs(ann, base, 'Ann', 'while the tab was hidden');
    await waitForLine(body, 'Ann says all : while the tab was hidden');
    await page.evaluate(() => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'visible' });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    shown = await shownNumbers(body);
    at = shown.indexOf('since');
    assert.equal(shown.filter((item) => item === 'since').length, 1, 'one marker');
    assert.deepEqual(shown.slice(at - 1, at + 2), [seen + 2, 'since', seen + 3]);
    await page.screenshot({ path: path.join(outDir, 'room-new-since.png') });
    await context.close();
  });

  for (const javaScriptEnabled of [true, false]) {
    const js = javaScriptEnabled ? 'js' : 'plain';
    test(`with JavaScript ${javaScriptEnabled ? 'on' : 'off'}, a search finds a line from before the restart and leads to it`, async () => {
      const context = await browser.newContext({ javaScriptEnabled, viewport: { width: 900, height: 600 } });
      context.setDefaultTimeout(WAIT_MS);
      const room = await context.newPage();
      await enterRoom(room, base, `Dee${js}`, '');
      const banner = await frameNamed(room, 'banner');
      await banner.waitForSelector('input[name="Q"]');
      // The banner's field opens the results in a tab of their own.
      const [results] = await Promise.all([
        context.waitForEvent('page'),
        banner.locator('input[name="Q"]').fill('CAFE').then(() => banner.locator('input[name="Q"]').press('Enter')),
      ]);
      await results.waitForLoadState('load');
      assert.match(results.url(), /\/search\.html\?Q=CAFE$/);
      const found = await results.locator('ol.results li').allInnerTexts();
      assert.equal(found.length, 1, `found ${found}`);
      assert.match(found[0], /Ann says all : line 42 about the café/);
      assert.equal(await results.locator('mark').innerText(), 'café');
      await results.screenshot({ path: path.join(outDir, `search-${js}.png`) });

      // The result leads to the lines around it, the found one marked.
      const number = +/AROUND=(\d+)/.exec(await results.locator('ol.results a.time').getAttribute('href'))[1];
      await results.locator('ol.results a.time').click();
      await results.waitForURL(new RegExp(`history\\.html\\?AROUND=${number}#line-${number}$`));
      assert.match(await results.locator('.line.asked').innerText(), /line 42 about the café/);
      const numbers = () => results.locator('#log .line').evaluateAll((lines) => lines.map((l) => +l.dataset.line));
      const run = (first, count) => Array.from({ length: count }, (_, i) => first + i);
      assert.deepEqual(await numbers(), run(1, number + 49), 'the lines around it, back to the first');
      // Later, and back earlier, a hundred lines at a time.
      await results.locator('a[rel="next"]').click();
      await results.waitForURL(new RegExp(`history\\.html\\?FROM=${number + 50}$`));
      const later = await numbers();
      assert.deepEqual(later, run(number + 50, Math.min(100, later.length)));
      assert.ok(later.length >= kSaid - number - 50);
      await results.screenshot({ path: path.join(outDir, `history-${js}.png`) });
      await results.locator('a[rel="prev"]').click();
      await results.waitForURL(new RegExp(`history\\.html\\?BEFORE=${number + 50}$`));
      assert.deepEqual(await numbers(), run(1, number + 49));
      await context.close();
    });
  }
});
