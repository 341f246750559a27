// Which lines a reader sees marked "to you", in headless Chromium with JavaScript on: the lines
// addressed to them and the lines that name them as "@Name", the name compared as the room
// compares names and ending where the line's name ends; never a line that merely holds their
// name as a word, nor one inside a longer name, nor their own. A double click on a person in the
// banner's list names them in the line. The offer to be told when named is made only where the
// browser allows it (https, or the machine itself); over plain http the banner says so instead.
//
// Environment and waits as in room_plain.test.js.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { chromium } from 'playwright-core';
import { WAIT_MS, chromiumPath, enterRoom, exe, frameNamed, launchBrowser, outDir, postAs, startServer } from './room_helpers.js';

const readers = ['Will', 'Ann', 'Ray', 'Zoë Ray'];

// Each row: who posts, to whom, what, and which readers see it marked.
const rows = [
  { from: 'Zoë Ray', says: 'I will be late, start without me', marked: [] },
  { from: 'Zoë Ray', says: '@will can you take the notes?', marked: ['Will'] },
  { from: 'Zoë Ray', says: '@Ｗｉｌｌ the minutes, please', marked: ['Will'] },
  { from: 'Will', says: '@Anna is not here today', marked: [] },
  { from: 'Will', says: '@Ann, the key is on the desk', marked: ['Ann'] },
  { from: 'Will', says: 'are @Ann\'s slides ready?', marked: ['Ann'] },
  { from: 'Will', says: 'ask @Ann-Marie about it', marked: [] },
  { from: 'Will', says: 'write to ann@example.org', marked: [] },
  { from: 'Will', whoto: 'Zoë Ray', says: 'the room is booked', marked: ['Zoë Ray'] },
  { from: 'Will', whoto: 'Ray', says: 'thanks for the coffee', marked: ['Ray'] },
  { from: 'Ann', says: '@ZOË RAY and @Ray: lunch at one?', marked: ['Zoë Ray', 'Ray'] },
  { from: 'Ann', says: 'is @Zoë Ray coming?', marked: ['Zoë Ray'] },
  { from: 'Ann', whoto: 'Ann', says: 'a note to myself, @Ann', marked: [] },
];

// Whether the reader's body frame shows the line marked, once it shows the line.
async function shownMarked(page, line) {
  const body = await frameNamed(page, 'body');
  const handle = await body.waitForFunction((wanted) => [...document.querySelectorAll('.line')]
    .find((shown) => shown.dataset.text.replace(/^\([^)]*\) /, '') === wanted), line, { timeout: WAIT_MS });
  return handle.evaluate((shown) => shown.classList.contains('to-me'));
}

describe('lines to the reader', () => {
  let server;
  let base;
  let browser;
  const contexts = {};
  const pages = {};

  before(async () => {
    assert.ok(exe, 'FRAMECHAT_EXE must name the server executable');
    fs.mkdirSync(outDir, { recursive: true });
    // room.test is the room over plain http on the network, as a browser sees it.
    server = startServer('server-mentions.log', ['--post-rate', '0', '--address-post-rate', '0', '--host-name', 'room.test']);
    base = `http://127.0.0.1:${await server.port}`;
    browser = await launchBrowser();
    for (const name of readers) {
      contexts[name] = await browser.newContext({ viewport: { width: 900, height: 520 } });
      contexts[name].setDefaultTimeout(WAIT_MS);
      const page = pages[name] = await contexts[name].newPage();
      await page.goto(`${base}/`);
      await page.locator('input[name="USER"]').fill(name);
      await page.locator('button[type="submit"]').click();
      await page.waitForURL(/\/frames\.html\?/, { waitUntil: 'load' });
      await (await frameNamed(page, 'body')).waitForSelector('body[data-stream="open"]', { state: 'attached' });
    }
    // Everyone's list holds everyone: "@Zoë Ray" is told from "@Zoë" by the names present.
    for (const name of readers) {
      const banner = await frameNamed(pages[name], 'banner');
      await banner.waitForFunction((count) => document.querySelectorAll('select[name="WHOTO"] option').length === count,
        readers.length + 1);
    }
  });

  after(async () => {
    await browser?.close();
    if (server && server.proc.exitCode === null && server.proc.signalCode === null) server.proc.kill('SIGKILL');
  });

  test('a line is marked for its addressee and for who it names with @, never for its poster', async () => {
    for (const { from, whoto = 'all', says } of rows) await postAs(contexts[from], base, from, says, { whoto });
    const wrong = [];
    for (const { from, whoto = 'all', says, marked } of rows) {
      for (const reader of readers) {
        const shown = await shownMarked(pages[reader], `${from} says ${whoto} : ${says}`);
        if (shown !== marked.includes(reader)) wrong.push(`"${says}" for ${reader}: ${shown ? 'marked' : 'not marked'}`);
      }
    }
    assert.deepEqual(wrong, []);
  });

  test('a double click on a person names them in the line, and leaves the addressee as it was', async () => {
    const banner = await frameNamed(pages.Ann, 'banner');
    const line = banner.locator('input[name="SAYS"]');
    await line.fill('lunch,');
    await banner.locator('select[name="WHOTO"] option', { hasText: 'Zoë Ray' }).dblclick();
    assert.equal(await line.inputValue(), 'lunch, @Zoë Ray ');
    assert.equal(await banner.locator('select[name="WHOTO"]').inputValue(), 'all');
    await line.press('End');
    await line.pressSequentially('at one?');
    await line.press('Enter');
    assert.equal(await shownMarked(pages['Zoë Ray'], 'Ann says all : lunch, @Zoë Ray at one?'), true);
    assert.equal(await shownMarked(pages.Ray, 'Ann says all : lunch, @Zoë Ray at one?'), false);
  });

  test('notifications are offered where the browser allows them, and said to need https elsewhere', async () => {
    const offer = async (page) => (await frameNamed(page, 'banner')).evaluate(() => ({
      secure: isSecureContext, note: !document.querySelector('.notify-note').hidden }));
    assert.deepEqual(await offer(pages.Ann), { secure: true, note: false });
    const lan = await chromium.launch({ executablePath: chromiumPath(), chromiumSandbox: process.getuid?.() !== 0,
      args: ['--disable-gpu', `--host-resolver-rules=MAP room.test 127.0.0.1`] });
    try {
      const page = await (await lan.newContext()).newPage();
      await enterRoom(page, base.replace('127.0.0.1', 'room.test'), 'Lan');
      const banner = await frameNamed(page, 'banner');
      await banner.waitForLoadState('load');
      assert.deepEqual(await offer(page), { secure: false, note: true });
      assert.equal(await banner.locator('.notify').isVisible(), false);
    } finally {
      await lan.close();
    }
  });
});
