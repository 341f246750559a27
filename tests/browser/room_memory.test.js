// The room's memory through headless Chromium: people whose server is restarted with its state
// folder come back by themselves under their own names, keeping what their pages show; a person
// who closes their page is seen leaving soon after the name grace; and a browser that posts
// without the name's key, or into a room that has forgotten it, is told so and shown the way
// back in. Each person has a browser context of their own.
//
// Environment as for the other browser tests (run.sh sets it). A restarted server listens on the
// port its first run picked, since the key cookies are kept per port. Every wait is bounded.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { WAIT_MS, bodyText, enterRoom, frameNamed, launchBrowser, outDir, post, startServer, stopServer, waitForLine, waitForStream } from './room_helpers.js';

// The pages try again after 1, 2, 4, ... s; a restart of a few seconds is over well within this.
const BACK_MS = 35_000;
const GRACE_MS = 1000;
const DOWN_MS = 3000;

// With JavaScript on, the room page finishes loading and its script reads the stream itself.
async function enterLoadedRoom(page, base, name, greeting = '') {
  await enterRoom(page, base, name, greeting);
  await page.waitForLoadState('load', { timeout: WAIT_MS });
  const body = await frameNamed(page, 'body');
  await body.waitForSelector('body[data-stream="open"]', { state: 'attached', timeout: WAIT_MS });
  return body;
}

// Posts a line as a person would with JavaScript on: the banner stays where it is.
async function say(page, says) {
  const banner = await frameNamed(page, 'banner');
  await banner.locator('input[name="SAYS"]').fill(says);
  await banner.locator('input[name="SAYS"]').press('Enter');
  return banner;
}

// The chat lines a body frame shows, without their times, in order.
const chatLines = async (page) => (await bodyText(await frameNamed(page, 'body'))).split('\n')
  .filter((shown) => /^\([^)]{1,8}\) /.test(shown)).map((shown) => shown.replace(/^\([^)]*\) /, ''));

// What the banner says about the connection and the last post (the status line or lines).
const bannerStatus = async (page) => (await frameNamed(page, 'banner')).evaluate(
  () => [...document.querySelectorAll('.me [role="status"]')].map((s) => s.textContent.trim()).join(' ').trim());

const peopleListed = async (page) => (await frameNamed(page, 'banner')).locator('select[name="WHOTO"] option')
  .evaluateAll((options) => options.map((o) => o.value));

describe('a room that is restarted with its state folder, with JavaScript on', () => {
  let browser;
  let stateDir;
  let server;

  before(async () => {
    fs.mkdirSync(outDir, { recursive: true });
    stateDir = fs.mkdtempSync(path.join(os.tmpdir(), 'framechat-state-'));
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    if (server && server.proc.exitCode === null && server.proc.signalCode === null) server.proc.kill('SIGKILL');
    if (stateDir) fs.rmSync(stateDir, { recursive: true, force: true });
  });

  test('every page comes back under its own name, keeps its lines, and sends what was typed meanwhile', async (t) => {
    const args = ['--state-dir', stateDir, '--history', '50'];
    server = startServer('server-memory.log', args);
    const port = await server.port;
    const base = `http://127.0.0.1:${port}`;
    const names = ['Ann', 'Bob', 'Cy'];
    const pages = {};
    for (const name of names) {
      const context = await browser.newContext({ viewport: { width: 900, height: 520 } });
      context.setDefaultTimeout(WAIT_MS);
      pages[name] = await context.newPage();
      await enterLoadedRoom(pages[name], base, name, 'hello');
    }
    const expected = names.map((name) => `${name} enters the room : hello`);
    const sayToAll = async (name, says) => {
      await say(pages[name], says);
      const line = `${name} says all : ${says}`;
      for (const viewer of names) await waitForLine(await frameNamed(pages[viewer], 'body'), line);
      expected.push(line);
    };
    for (const name of names) await sayToAll(name, 'a line before the restart');

    const stoppedAt = Date.now();
    await stopServer(server);
    for (const name of names) {
      const body = await frameNamed(pages[name], 'body');
      await body.waitForSelector('body[data-stream="reconnecting"]', { state: 'attached', timeout: WAIT_MS });
      assert.match(await bannerStatus(pages[name]), /reconnecting/, `${name}'s banner does not say it reconnects`);
    }
    const typed = 'typed while the room was down';
    const annBanner = await say(pages.Ann, typed);
    await annBanner.locator('.me', { hasText: 'not sent' }).waitFor();
    // Down for a few seconds, as a real restart may be: the pages' first tries find no one.
    await new Promise((resolve) => setTimeout(resolve, Math.max(0, stoppedAt + DOWN_MS - Date.now())));

    server = startServer('server-memory-again.log', args, port);
    assert.equal(await server.port, port);
    const startedAt = Date.now();
    for (const name of names) {
      const body = await frameNamed(pages[name], 'body');
      await body.waitForSelector('body[data-stream="open"]', { state: 'attached', timeout: BACK_MS });
      await (await frameNamed(pages[name], 'banner')).waitForFunction(
        () => [...document.querySelectorAll('.me [role="status"]')].every((s) => s.textContent.trim() === ''),
        null, { timeout: WAIT_MS });
    }
    const backAt = Date.now();
    t.diagnostic(`every page was back ${backAt - startedAt} ms after the server listened again, ` +
                 `${backAt - stoppedAt} ms after it was stopped`);

    const typedLine = `Ann says all : ${typed}`;
    for (const name of names) await waitForLine(await frameNamed(pages[name], 'body'), typedLine);
    expected.push(typedLine);
    assert.equal(await annBanner.locator('input[name="SAYS"]').inputValue(), '', 'the sent line stayed in the box');
    // Each posts under their own name again, and everyone sees it.
    for (const name of names) await sayToAll(name, 'a line after the restart');

    // Every page shows every line once, in order: nothing lost, nothing repeated, no second
    // entry line.
    for (const name of names) assert.deepEqual(await chatLines(pages[name]), expected, `${name}'s page`);
    await pages.Bob.screenshot({ path: path.join(outDir, 'room-after-restart.png') });
    await stopServer(server);
  });
});

describe('a person who closes their page, with JavaScript on', () => {
  let browser;
  let server;

  before(async () => {
    fs.mkdirSync(outDir, { recursive: true });
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    if (server && server.proc.exitCode === null && server.proc.signalCode === null) server.proc.kill('SIGKILL');
  });

  test('is announced leaving within a second after the grace, and leaves the others\' lists', async (t) => {
    server = startServer('server-leaving.log', ['--name-grace-ms', String(GRACE_MS)]);
    const base = `http://127.0.0.1:${await server.port}`;
    const pages = {};
    for (const name of ['Ann', 'Dee']) {
      const context = await browser.newContext({ viewport: { width: 900, height: 520 } });
      context.setDefaultTimeout(WAIT_MS);
      pages[name] = await context.newPage();
      await enterLoadedRoom(pages[name], base, name, 'hello');
    }
    const annBody = await frameNamed(pages.Ann, 'body');
    await waitForLine(annBody, 'Dee enters the room : hello');
    assert.deepEqual(await peopleListed(pages.Ann), ['all', 'Ann', 'Dee']);

    await pages.Dee.close();
    const closedAt = Date.now();
    await waitForLine(annBody, 'Dee leaves the room');
    const took = Date.now() - closedAt;
    t.diagnostic(`"Dee leaves the room" showed ${took} ms after the page closed (grace ${GRACE_MS} ms)`);
    assert.ok(took >= GRACE_MS - 100, `the leaving line came before the grace had passed (${took} ms)`);
    assert.ok(took <= GRACE_MS + 1000, `the leaving line came ${took - GRACE_MS} ms after the grace`);
    await (await frameNamed(pages.Ann, 'banner')).waitForFunction(
      () => ![...document.querySelectorAll('select[name="WHOTO"] option')].some((o) => o.value === 'Dee'),
      null, { timeout: WAIT_MS });
    await stopServer(server);
  });
});

describe('a post the room does not take, with JavaScript off', () => {
  let browser;
  let server;
  let base;
  let port;

  before(async () => {
    fs.mkdirSync(outDir, { recursive: true });
    server = startServer('server-not-posted.log');
    port = await server.port;
    base = `http://127.0.0.1:${port}`;
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    if (server && server.proc.exitCode === null && server.proc.signalCode === null) server.proc.kill('SIGKILL');
  });

  const plainPage = async (name) => {
    const context = await browser.newContext({ viewport: { width: 960, height: 600 }, javaScriptEnabled: false });
    context.setDefaultTimeout(WAIT_MS);
    const page = await context.newPage();
    await enterRoom(page, base, name);
    await waitForStream(page);
    return { context, page };
  };

  test('without the name\'s key a post shows "Not posted" with a way to enter under one\'s own name', async () => {
    const { context, page } = await plainPage('Eve');
    await context.clearCookies();
    const banner = await post(page, { says: 'who am I?' });
    await banner.locator('h1', { hasText: 'Not posted' }).waitFor();
    const link = banner.locator('a[target="_top"]');
    assert.equal(await link.getAttribute('href'), 'login.html');
    await link.click();
    await page.waitForURL(/\/login\.html$/, { waitUntil: 'commit' });
    await context.close();
  });

  test('in a room restarted without a store, a post shows "Not posted" with a link back in', async () => {
    const { context, page } = await plainPage('Fay');
    await stopServer(server);
    server = startServer('server-not-posted-again.log', [], port);
    assert.equal(await server.port, port);
    const banner = await post(page, { says: 'still here?' });
    await banner.locator('p', { hasText: 'You are not in the room under this name' }).waitFor();
    const link = banner.locator('a[target="_top"]');
    assert.equal(await link.getAttribute('href'), 'frames.html?USER=Fay');
    await link.click();
    await page.waitForURL(/\/frames\.html\?USER=Fay$/, { waitUntil: 'commit' });
    const body = await waitForStream(page);
    await post(page, { says: 'back in' });
    await waitForLine(body, 'Fay says all : back in');
    await context.close();
    await stopServer(server);
  });
});
