// One person in two tabs, private lines and people away, in headless Chromium: Ann has the room
// open in two tabs (JavaScript on), Bob in one with JavaScript off, Cy in one with it on. Both of
// Ann's tabs get every line and neither reconnects over several keep-alives; a whisper from Ann
// to Bob shows in Ann's two tabs and Bob's page, marked, and nowhere in Cy's; a whisper to "all"
// is refused, saying why; Bob's page closing shows him away in the list, and his coming back
// clears it.
//
// Environment: as room_helpers.js says. The server's keep-alive comes every second here, so a few
// seconds span several of them.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { WAIT_MS, bodyText, enterRoom, exe, frameNamed, launchBrowser, outDir, people, startServer, stopServer, waitForLine, waitForStream } from './room_helpers.js';

const kKeepAliveMs = 1000;

async function openRoom(page, base, name) {
  await enterRoom(page, base, name);
  const body = await waitForStream(page);
  return body;
}

// With JavaScript the frameset reads the stream itself; it is open once it says so.
const streamOpen = (page) => frameNamed(page, 'body').then((body) =>
  body.waitForSelector('body[data-stream="open"]', { state: 'attached', timeout: WAIT_MS }));

async function say(page, { action = 'says', whoto = 'all', says }) {
  const banner = await frameNamed(page, 'banner');
  await banner.locator('select[name="ACTION"]').selectOption(action);
  await banner.locator('select[name="WHOTO"]').selectOption(whoto);
  await banner.locator('input[name="SAYS"]').fill(says);
  await banner.locator('input[name="SAYS"]').press('Enter');
  return banner;
}

describe('one person in several tabs, whispers and people away', () => {
  let server;
  let base;
  let browser;
  let annTabs;
  let bob;
  let bobContext;
  let cy;
  const streamsAsked = new Map();  // page -> body.html requests since it opened

  before(async () => {
    assert.ok(exe, 'FRAMECHAT_EXE must name the server executable');
    fs.mkdirSync(outDir, { recursive: true });
    server = startServer('server-tabs.log', ['--keep-alive-ms', String(kKeepAliveMs), '--post-rate', '0']);
    base = `http://127.0.0.1:${await server.port}`;
    browser = await launchBrowser();
    const annContext = await browser.newContext({ viewport: { width: 900, height: 520 } });
    bobContext = await browser.newContext({ viewport: { width: 900, height: 520 }, javaScriptEnabled: false });
    const cyContext = await browser.newContext({ viewport: { width: 900, height: 520 } });
    for (const context of [annContext, bobContext, cyContext]) context.setDefaultTimeout(WAIT_MS);
    const first = await annContext.newPage();
    await openRoom(first, base, 'Ann');
    await streamOpen(first);
    // The second tab opens the room's address as the first has it, with the same key.
    const second = await annContext.newPage();
    await second.goto(first.url(), { waitUntil: 'commit' });
    await streamOpen(second);
    annTabs = [first, second];
    bob = await bobContext.newPage();
    await openRoom(bob, base, 'Bob');
    cy = await cyContext.newPage();
    await openRoom(cy, base, 'Cy');
    await streamOpen(cy);
    for (const page of [...annTabs, cy]) {
      streamsAsked.set(page, 0);
      page.on('request', (request) => {
        if (new URL(request.url()).pathname === '/body.html') streamsAsked.set(page, streamsAsked.get(page) + 1);
      });
    }
  });

  after(async () => {
    await browser?.close();
    if (server && server.proc.exitCode === null && server.proc.signalCode === null) server.proc.kill('SIGKILL');
  });

  test('both tabs get every line and neither reconnects over several keep-alives', async () => {
    const started = Date.now();
    for (let n = 1; n <= 4; ++n) {
      await say(cy, { says: `line ${n}` });
      for (const tab of annTabs) await waitForLine(await frameNamed(tab, 'body'), `Cy says all : line ${n}`);
      await new Promise((resolve) => setTimeout(resolve, kKeepAliveMs * 1.5));
    }
    assert.ok(Date.now() - started >= 4 * kKeepAliveMs);
    for (const tab of annTabs) {
      const body = await frameNamed(tab, 'body');
      assert.equal(await body.evaluate(() => document.body.dataset.stream), 'open');
      const lines = (await bodyText(body)).split('\n').filter((l) => / Cy says all : line \d$/.test(l));
      assert.equal(lines.length, 4, lines.join('\n'));
      assert.equal(streamsAsked.get(tab), 0, 'the tab asked for its stream again');
    }
  });

  test('a whisper reaches the two alone, in each of their tabs, marked', async () => {
    await say(annTabs[0], { action: 'whispers', whoto: 'Bob', says: 'just for Bob' });
    const whisper = 'Ann privately whispers Bob : just for Bob';
    for (const page of [...annTabs, bob]) await waitForLine(await frameNamed(page, 'body'), whisper);
    for (const tab of annTabs) {
      const body = await frameNamed(tab, 'body');
      const marked = await body.evaluate(() => [...document.querySelectorAll('.line.private')].map((l) => l.textContent));
      assert.equal(marked.length, 1, marked.join('\n'));
    }
    // Without a script the line has its own colour.
    const plain = await frameNamed(bob, 'body');
    assert.equal(await plain.locator('span.private').count(), 1);
    await say(cy, { says: 'after the whisper' });
    const cyBody = await frameNamed(cy, 'body');
    await waitForLine(cyBody, 'Cy says all : after the whisper');
    assert.ok(!(await bodyText(cyBody)).includes('just for Bob'), 'Cy saw the whisper');
    // Nor does the room's history page show it to him.
    const history = await (await cy.context().request.get(`${base}/history.html?USER=Cy`)).text();
    assert.ok(!history.includes('just for Bob'), 'the history page shows the whisper');
  });

  test('a whisper to everyone is not sent, and the banner says why, with JavaScript off too', async () => {
    const scripted = await say(annTabs[1], { action: 'whispers', whoto: 'all', says: 'to all?' });
    await scripted.locator('.status', { hasText: 'A whisper goes to one person' }).waitFor();
    assert.equal(await scripted.locator('input[name="SAYS"]').inputValue(), 'to all?', 'the words stay to send again');
    const banner = await frameNamed(bob, 'banner');
    await banner.locator('select[name="ACTION"]').selectOption('whispers');
    await banner.locator('select[name="WHOTO"]').selectOption('all');
    await banner.locator('input[name="SAYS"]').fill('to all?');
    await Promise.all([banner.waitForNavigation({ waitUntil: 'load' }), banner.locator('button[type="submit"]').click()]);
    await banner.locator('.status', { hasText: 'not sent: A whisper goes to one person' }).waitFor();
  });

  test('a person whose page has gone is shown away, and the mark goes when they come back', async () => {
    const address = bob.url();
    await bob.close();
    const list = async () => (await people(annTabs[0])).find((p) => p.value === 'Bob');
    const banner = await frameNamed(annTabs[0], 'banner');
    await banner.waitForFunction(() => [...document.querySelectorAll('option.away')].some((o) => o.value === 'Bob'),
      null, { timeout: WAIT_MS });
    assert.equal((await list()).text, 'Bob (away)');
    // Without a script the banner shows it too, the next time it is loaded.
    const plain = await cy.context().request.get(`${base}/banner.html?USER=Cy`);
    assert.match(await plain.text(), /<option class="away" value="Bob">Bob \(away\)/);
    bob = await bobContext.newPage();
    await bob.goto(address, { waitUntil: 'commit' });
    await waitForStream(bob);
    await banner.waitForFunction(() => [...document.querySelectorAll('option')].some((o) => o.value === 'Bob' &&
      !o.classList.contains('away')), null, { timeout: WAIT_MS });
    assert.equal((await list()).text, 'Bob');
    // His own replay has the whisper to him; it was not posted twice.
    await waitForLine(await frameNamed(bob, 'body'), 'Ann privately whispers Bob : just for Bob');
  });

  test('the server ends cleanly on SIGTERM', async () => {
    await browser.close();
    browser = undefined;
    await stopServer(server);
  });
});
